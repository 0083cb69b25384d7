// Bodies POSTed to "mailbox-request": the first byte chooses a plain or a deflated body, the rest is
// the body as sent. It is read as the plug-in reads it (ReadNotificationBody, then
// MailboxRequest::FromJSON) and answered by the mailbox state of a relay with a few registered
// computers and mailboxes; only the documented failures leave the reading, and every answer holds
// only mailboxes that were asked for.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"

namespace {

struct Relay {
  Relay() : database(FileLocation(UText<UTF8>(FuzzScratchDirectory() + "/mailbox")), room) {
    MailboxResponse stored(1'700'000'000'000'000);
    for (const std::uint64_t id : {1, 2, 3}) {
      registrations.Put(id, "10.0.0.1");
      MailboxRecord mailbox;
      mailbox.computerID = id;
      mailbox.version = ManyVersion{static_cast<std::uint32_t>(id)};
      stored.mailboxes.push_back(mailbox);
    }
    database.CommitMailboxes(stored);
    state = std::make_unique<MailboxState>(
        FileLocation(UText<UTF8>(FuzzScratchDirectory() + "/mailbox")), database, registrations,
        notifications, requester, room, bodyLimit);
  }

  VolumeRoom room;
  RelayMailboxDatabase database;
  FakeRegistrationList registrations;
  ClientRegisterSettings settings;
  HTTPRequester requester;
  FakeActionSiteMasthead masthead;
  OutgoingNotificationQueue notifications{registrations, settings, requester, masthead};
  ConfiguredBodySizeLimit bodyLimit;
  std::unique_ptr<MailboxState> state;
  // Room for the largest body alone: a share is never refused here.
  JSONBodyBudget bodies{JSONBodyBudget::kRelayCapacityBytes, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relay* const relay = new Relay;
  if (size == 0) {
    return 0;
  }
  const bool deflated = (data[0] & 1) != 0;
  ConstDataReader body(reinterpret_cast<const char*>(data) + 1,
                       reinterpret_cast<const char*>(data) + size);
  MailboxRequest request;
  if (!FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, ZlibError, HTTPBodySizeLimitReached,
                     NoSuchJSONValue, JSONTypeMismatch, NumeralTooLarge,
                     UnknownMailboxRequestVersion>([&] {
        JSONBodyShare share(relay->bodies, IPAddress());
        request = MailboxRequest::FromJSON(
            ReadNotificationBody(body, deflated, kJSONRequestLimits, share));
      })) {
    FUZZ_CHECK(relay->bodies.HeldBytes() == 0);
    return 0;
  }
  FUZZ_CHECK(relay->bodies.HeldBytes() == 0);
  const MailboxResponse response = relay->state->ProcessRequest(request);
  std::set<std::uint64_t> asked;
  for (const MailboxVersionItem& item : request.mailboxVersions) {
    asked.insert(item.computerID);
  }
  for (const MailboxRecord& mailbox : response.mailboxes) {
    FUZZ_CHECK(asked.contains(mailbox.computerID));
  }
  return 0;
}

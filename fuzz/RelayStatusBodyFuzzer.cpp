// Bodies POSTed to "relay-status" (ReadNotificationBody, ReadRelayStatusDocument, then the filter
// that keeps a child relay's own entry and those of the computers below it): a body fails only
// with the classes the plug-in answers 400 (or the size limit); a document that reads keeps only
// entries of relay 7 or routed through it, loses none of those, and writes back as a document
// that reads into the same map. The first byte picks deflating (bit 0) and the limits (text and
// values).
#include <string>

#include "Relay/Diagnostics/IncomingRelayStatusPlugIn.h"
#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"

namespace {

// Room for the largest body alone: a share is never refused here.
JSONBodyBudget& Bodies() {
  static JSONBodyBudget* const budget = new JSONBodyBudget(JSONBodyBudget::kRelayCapacityBytes, 0);
  return *budget;
}

constexpr JSONBodyLimits kLimits[] = {{1, 1}, {16, 4}, {256, 32}, {4096, 512}, kJSONRequestLimits};
constexpr std::uint64_t kRelay = 7;

// The map of a body, or nothing when it fails as documented.
std::optional<RelayStatusMap> Read(std::string_view body, bool deflated,
                                   const JSONBodyLimits& limit) {
  std::optional<RelayStatusMap> read;
  FuzzExpecting<NoJSONValue, InvalidJSON, DataOverflow, ZlibError, HTTPBodySizeLimitReached,
                JSONTypeMismatch, NoSuchJSONValue, NumeralTooLarge>([&] {
    ConstDataReader reader{UText<UTF8>(body.data(), body.data() + body.size())};
    RelayStatusMap statuses;
    JSONBodyShare share(Bodies(), IPAddress());
    ReadRelayStatusDocument(ReadNotificationBody(reader, deflated, limit, share), statuses);
    read = std::move(statuses);
  });
  // Every share is given back, whatever became of its body.
  FUZZ_CHECK(Bodies().HeldBytes() == 0);
  return read;
}

// Relay 7 with computers 8 and 9 below it, computer 10 registered directly, 11 expired below 7.
FakeRegistrationList& Registrations() {
  static FakeRegistrationList* const list = [] {
    auto* made = new FakeRegistrationList();
    made->Put(kRelay, "127.0.0.2");
    made->PutBelow(8, kRelay, "127.0.0.8");
    made->PutBelow(9, kRelay, "127.0.0.9");
    made->Put(10, "127.0.0.10");
    made->Put(11, "127.0.0.11", false);
    return made;
  }();
  return *list;
}

bool IsBelowTheRelay(std::uint64_t computerID) {
  return computerID == kRelay || computerID == 8 || computerID == 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const bool deflated = (choice & 1) != 0;
  const JSONBodyLimits& limit = kLimits[(choice >> 1) % std::size(kLimits)];
  const std::string_view body = input.Rest();
  std::optional<RelayStatusMap> read = Read(body, deflated, limit);
  if (!read.has_value()) {
    return 0;
  }
  const RelayStatusMap all = *read;
  const std::size_t dropped =
      IncomingRelayStatusPlugIn::KeepEntriesBelow(Registrations(), {kRelay}, *read);
  FUZZ_CHECK(dropped + read->size() == all.size());
  for (const auto& [computerID, sites] : all) {
    const auto kept = read->find(computerID);
    FUZZ_CHECK((kept != read->end()) == IsBelowTheRelay(computerID));
    FUZZ_CHECK(kept == read->end() || kept->second == sites);
  }
  const std::string written = WriteRelayStatusDocument(*read).Text().StdString();
  const std::optional<RelayStatusMap> again =
      Read(written, false, JSONBodyLimits{written.size(), kUnboundedJSONValues});
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  return 0;
}

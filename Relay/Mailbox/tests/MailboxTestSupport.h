#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/tests/FakeRegistrationList.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

// The parts the notification queue is built on, made before it.
struct MailboxNotificationParts {
  FakeRegistrationList unusedRegistrations;
  ClientRegisterSettings settings;
  HTTPRequester unusedRequester;
};

// A notification queue that sends nothing and records the mailbox versions it is given, as
// "{id}:{many-version}". Threads: any.
class RecordingMailboxNotifications : private MailboxNotificationParts,
                                      public OutgoingNotificationQueue {
 public:
  RecordingMailboxNotifications()
      : OutgoingNotificationQueue(unusedRegistrations, settings, unusedRequester,
                                  MastheadStateFunctions{[] { return CopiedUString<UTF8>(); }}) {}

  void NotifyMailboxes(const std::vector<MailboxVersionItem>& items) override {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const MailboxVersionItem& item : items) {
      told_.push_back(std::to_string(item.computerID) + ":" +
                      FormatManyVersion(item.version).Text().StdString());
    }
  }
  std::vector<std::string> Told() {
    const std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> told_;
};

// The epoch the tests' mailboxes carry, whole seconds.
inline constexpr Time kMailboxEpoch = 1'700'000'000'000'000;

// A file record of the response whose content is `content`.
inline MailboxFileRecord MailboxFile(std::uint64_t fileID, const std::string& content) {
  MailboxFileRecord file;
  file.fileID = fileID;
  file.sha1 = HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(content)));
  file.attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>("f")});
  return file;
}

// A mailbox listing the files, with certificate 1 and no signature.
inline MailboxRecord MailboxOf(std::uint64_t computerID, ManyVersion version,
                               const std::vector<std::uint64_t>& fileIDs = {},
                               std::uint32_t certificate = 1) {
  MailboxRecord mailbox;
  mailbox.computerID = computerID;
  mailbox.version = version;
  mailbox.timestamp = kMailboxEpoch;
  mailbox.certificate = certificate;
  for (const std::uint64_t fileID : fileIDs) {
    mailbox.files.push_back({fileID, ""});
  }
  return mailbox;
}

// The mailbox state of a relay whose registrations the test sets before Make, with the real
// database in a scratch root and a plain requester.
struct MailboxStateFixture {
  ScratchDirectory scratch;
  FileLocation folder = scratch.Location("mailbox");
  RelayMailboxDatabase database{folder};
  FakeRegistrationList registrations;
  RecordingMailboxNotifications notifications;
  HTTPRequester requester;
  std::unique_ptr<MailboxState> state;

  MailboxState& Make() {
    state = std::make_unique<MailboxState>(folder, database, registrations, notifications,
                                           requester);
    return *state;
  }
};

#include "Relay/StandIns.h"

#include <mutex>
#include <set>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

struct StandInNames {
  std::mutex lock;
  std::set<std::string> names;
};

StandInNames& Names() {
  static StandInNames* const names = new StandInNames;
  return *names;
}

// "No {owner}: dropped {part} {number}" on "debug".
void LogDropped(UText<UTF8> owner, UText<UTF8> part, std::uint64_t number) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "No " << owner << ": dropped " << part << ' ' << number;
  }
}

}  // namespace

void NoteStandIn(UText<UTF8> name) {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  names.names.insert(name.StdString());
}

std::vector<std::string> StandInNamesForTest() {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  return std::vector<std::string>(names.names.begin(), names.names.end());
}

void HandleMailboxNotificationStandIn(const std::vector<MailboxVersionItem>& items) {
  LogDropped("mailbox state", "mailbox versions, count", items.size());
}


std::optional<std::uint64_t> CertificateComputerIDStandIn(AcceptedSocket&) { return std::nullopt; }

ManyVersion MailboxVersionStandIn(std::uint64_t) { return ManyVersion(); }

bool IsOperatorRequestStandIn(const HTTPRequestParameters&) { return false; }

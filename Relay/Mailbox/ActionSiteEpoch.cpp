#include "Relay/Mailbox/ActionSiteEpoch.h"

#include "Relay/Mailbox/MailboxState.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

ConfigurationString ClientEpoch() {
  return ConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                             "ActionSiteEpoch", "");
}

ConfigurationString RelayEpoch() {
  return ConfigurationString(kMachineSettings, "VYDRelay", "GlobalOptions", "ActionSiteEpoch", "");
}

// The event handed to the download manager. One for the process: the manager keeps the events of
// its clear requests until its next round, which may come after a clearing ended by a stop.
Event& ResetEvent() {
  static Event* const event = new Event;
  return *event;
}

}  // namespace

bool ActionSiteEpochChanged(const std::function<void()>& reloadMasthead) {
  reloadMasthead();
  const ConfigurationString client = ClientEpoch();
  ConfigurationString relay = RelayEpoch();
  if (relay.Value().IsEmpty()) {
    // Nothing to store while the client has no epoch either: a write would rewrite the machine
    // hive at every check, and every reader of it would read the file again.
    if (!client.Value().IsEmpty()) {
      relay.Write(client.Value());
    }
    return false;
  }
  return relay.Value() != client.Value();
}

void StoreActionSiteEpoch() { RelayEpoch().Write(ClientEpoch().Value()); }

void ClearForNewActionSiteEpoch(const std::function<void(Event& done)>& requestReset,
                                const Event& stop, MailboxState& mailboxState) {
  if (FoundationLog::IsEnabled(kDebugChannel)) {
    FoundationLog::Write(kDebugChannel,
                         "The action site epoch changed. Deleting all actions and mailboxes.");
  }
  Event& done = ResetEvent();
  done.Reset();
  requestReset(done);
  if (Event::WaitAny(done, stop, kNoTimeLimit) != &done) {
    return;
  }
  mailboxState.DeleteAllMailboxes();
  StoreActionSiteEpoch();
}

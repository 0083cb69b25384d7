#pragma once
#include <functional>

class Event;
class MailboxState;

// The action-site epoch: the local client keeps it as text in the machine setting "ActionSiteEpoch"
// of "DididaririRaderi" "GlobalOptions", and the relay its own copy under "VYDRelay"
// "GlobalOptions". When the client's changes, the relay's mailboxes and the download manager's
// actions belong to an old epoch and are emptied.
// Threads: any thread; the functions keep no state (the reset event aside, see below).

// Reloads the masthead (`reloadMasthead`), then reads both texts. An empty copy takes the client's
// text (written only when that is not empty too) and the answer is false; otherwise true exactly
// when the texts differ byte for byte.
// A failing write raises ConfigurationStringWriteError.
bool ActionSiteEpochChanged(const std::function<void()>& reloadMasthead);
// The relay's copy takes the client's text (ConfigurationStringWriteError when it cannot).
void StoreActionSiteEpoch();
// Logs "The action site epoch changed. Deleting all actions and mailboxes." on "debug", asks the
// download manager to clear itself (`requestReset` with the process-wide reset event, reset first)
// and waits, without time limit, for that event or the stop event. When the manager cleared,
// empties the mailboxes and stores the client's epoch; after a stop it does neither, so that the
// next start sees the change again and clears. Failures of the steps pass through.
void ClearForNewActionSiteEpoch(const std::function<void(Event& done)>& requestReset,
                                const Event& stop, MailboxState& mailboxState);

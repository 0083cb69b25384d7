#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/Threads/Thread.h"

class ActionSiteMasthead;
class CallableFunction;
class Event;
class MailboxState;
class ResponseSenderSet;
class ServiceDownloadManager;

// The clearing for a new action-site epoch (Relay/Mailbox/ActionSiteEpoch.h) that the relay's
// server runs between its passes. While no change is pending, a request (CheckOnRequest) checks
// the epoch (ActionSiteEpochChanged, which reloads the masthead) at most once a second of
// CurrentClock(), and a change found is marked pending. The next pass (ClearOnPass) with a
// change pending and no clearing running abandons every answer still being sent and closes its
// connection (a client never reads another answer after a cut one), then runs
// ClearForNewActionSiteEpoch (the download manager's reset, the stop event, the mailboxes) on the
// worker thread "ActionSiteEpochReset" while the pump goes on serving. The mark stays set until
// the worker ends, so nothing clears twice; a clearing that fails is logged on "critical" and runs
// again on a pass kEpochClearRetryWait later.
// Ownership: borrows the stop event, the mailbox state, the download manager and the masthead,
// which outlive it; owns the worker, which the destructor joins after setting the stop event (that ends the
// worker's wait). Threads: CheckOnRequest and ClearOnPass on the pump thread; the worker touches
// only the borrowed components and its outcome flag.
class ActionSiteEpochClearing {
 public:
  // The shortest time between two epoch checks, and between a failed clearing and the next.
  static constexpr std::int64_t kEpochCheckInterval = 1'000'000;
  static constexpr std::int64_t kEpochClearRetryWait = 60'000'000;

  ActionSiteEpochClearing(Event& stopEvent, MailboxState& mailboxState,
                          ServiceDownloadManager& downloadManager, ActionSiteMasthead& masthead);
  ~ActionSiteEpochClearing();
  ActionSiteEpochClearing(const ActionSiteEpochClearing&) = delete;
  ActionSiteEpochClearing& operator=(const ActionSiteEpochClearing&) = delete;

  // The epoch check of a request (above); a failing check is a "debug" line and runs again a
  // second later. Never raises.
  void CheckOnRequest();
  // The clearing of a pass (above), abandoning the senders' answers when it starts.
  void ClearOnPass(ResponseSenderSet& senders);

 private:
  // How the clearing's worker ended.
  enum class Outcome { kRunning, kEnded, kFailed };

  // Abandons the pending answers and starts the worker.
  void Start(ResponseSenderSet& senders);
  // The worker's body.
  void Clear();

  Event& stopEvent_;
  MailboxState& mailboxState_;
  ServiceDownloadManager& downloadManager_;
  // Set by CheckOnRequest, cleared by ClearOnPass once the clearing ended.
  bool changePending_ = false;
  // The epoch check reloads it (ActionSiteMasthead::Load).
  ActionSiteMasthead& masthead_;
  // The epoch check: when it last ran (none yet: nullopt).
  std::optional<std::int64_t> lastCheck_;
  // The clearing: its worker and body while one runs or until joined, its outcome, and no retry
  // before this time after a failure.
  std::unique_ptr<CallableFunction> body_;
  Thread worker_;
  std::atomic<Outcome> outcome_{Outcome::kEnded};
  std::int64_t retryAfter_ = 0;
};

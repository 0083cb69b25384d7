/*
 * A new epoch is noticed during a request and handled by a later pass, with the long part on a
 * worker thread. CheckOnRequest raises a mark, and ClearOnPass drives the work from it: it starts
 * a worker when none is held, leaves a running one alone, and joins a finished one. The worker's
 * outcome then decides whether the mark falls or a retry time is set. The worker reports back
 * through the atomic outcome alone, so the mark, the retry time and the thread handle need no lock
 * as long as both entry points stay on one thread.
 */
#include "Relay/ActionSiteEpochClearing.h"

#include <utility>

#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Mailbox/ActionSiteEpoch.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

ActionSiteEpochClearing::ActionSiteEpochClearing(Event& stopEvent, MailboxState& mailboxState,
                                                 ServiceDownloadManager& downloadManager,
                                                 ActionSiteMasthead& masthead)
    : stopEvent_(stopEvent),
      mailboxState_(mailboxState),
      downloadManager_(downloadManager),
      masthead_(masthead) {}

ActionSiteEpochClearing::~ActionSiteEpochClearing() {
  // The stop ends the clearing's wait for the download manager.
  stopEvent_.Set();
  // The worker uses this object and the callable in body_, so it must be finished before the
  // members are destroyed.
  worker_.Join();
}

void ActionSiteEpochClearing::CheckOnRequest() {
  // Another check now could overwrite the mark with false and lose a clearing that is still owed.
  if (changePending_) {
    return;
  }
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // With a check at 5,000,000, a request at 5,999,999 is turned away and one at 6,000,000 checks
  // again.
  if (lastCheck_ && now - *lastCheck_ < kEpochCheckInterval) {
    return;
  }
  lastCheck_ = now;
  // A failing check (the masthead unreadable, the relay's copy unwritable) must not cost the
  // request its answer; it runs again a second later.
  try {
    // When the check throws, nothing is assigned and the mark stays false.
    changePending_ = ActionSiteEpochChanged([this] {
      try {
        masthead_.Load();
      } catch (const std::exception&) {
        // The last masthead read stays; the epoch texts are read all the same.
        if (IsLogEnabled(kDebugChannel)) {
          LogMessage(kDebugChannel) << "Action site masthead not reloaded for the epoch check: "
                                    << DescribeCurrentException().Text();
        }
      }
    });
  } catch (const std::exception&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Action site epoch check failed: "
                                << DescribeCurrentException().Text();
    }
  }
}

void ActionSiteEpochClearing::ClearOnPass(ResponseSenderSet& senders) {
  if (!changePending_) {
    return;
  }
  if (!worker_.IsEmpty()) {
    const Outcome outcome = outcome_.load(std::memory_order_acquire);
    if (outcome == Outcome::kRunning) {
      return;
    }
    // The outcome is stored just before the thread returns through its callable, so the join has
    // to come before body_ is released.
    worker_.Join();
    body_.reset();
    if (outcome == Outcome::kEnded) {
      changePending_ = false;
      return;
    }
    // The mark stays set, so the clearing is still owed: a failure seen at 10 seconds is tried
    // again by the first pass from 70 seconds on.
    retryAfter_ = CurrentClock().MonotonicMicroseconds() + kEpochClearRetryWait;
    return;
  }
  if (CurrentClock().MonotonicMicroseconds() < retryAfter_) {
    return;
  }
  Start(senders);
}

void ActionSiteEpochClearing::Start(ResponseSenderSet& senders) {
  // Their answers belong to the old epoch; each connection closes with its sender.
  senders.AbandonAll();
  // Set before the thread exists: a later store could overwrite the worker's result, and without
  // it the next pass could read the outcome of an earlier run.
  outcome_.store(Outcome::kRunning, std::memory_order_release);
  body_ = std::make_unique<CallableFunction>([this] { Clear(); });
  try {
    worker_ = Thread(*body_);
  } catch (const std::exception&) {
    // worker_ was not assigned, so the next pass skips the outcome, still kRunning, and is held
    // back by the retry time alone.
    body_.reset();
    retryAfter_ = CurrentClock().MonotonicMicroseconds() + kEpochClearRetryWait;
    LogLine(kCriticalChannel, ConcatenateText("Unable to start the action site epoch reset: ",
                                              DescribeCurrentException()));
  }
}

void ActionSiteEpochClearing::Clear() {
  NameCurrentThread("ActionSiteEpochReset");
  Outcome outcome = Outcome::kEnded;
  try {
    ClearForNewActionSiteEpoch([this](Event& done) { downloadManager_.RequestReset(done); },
                               stopEvent_, mailboxState_);
  } catch (const std::exception&) {
    outcome = Outcome::kFailed;
    LogLine(kCriticalChannel, ConcatenateText("Clearing for the new action site epoch failed: ",
                                              DescribeCurrentException()));
  }
  // Stored last, because a pass that sees it goes on to join this thread.
  outcome_.store(outcome, std::memory_order_release);
}

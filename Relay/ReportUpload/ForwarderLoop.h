#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Relay/ReportUpload/PostResultsForwardingSettings.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

class HTTPRequester;

// The loop that the report forwarders share, a thread body: until the stop event is set, one
// cycle (ForwardOnce, in the crash-dump guard), then a wait on the stop event until the retry
// schedule's next attempt; after a successful cycle that left a full batch waiting
// (IsFullBatchWaiting), the next cycle runs at once instead, so that a backlog goes at the pace the
// parent takes it. Wake (intake, when the report buffer fills) ends the wait that follows a
// successful cycle early, no sooner than kWokenCycleSpacing after that cycle began, so that
// forwarding keeps pace with a buffer that fills before a batch or the interval does; the
// back-off after a failed cycle is never shortened. A Wake during a cycle wakes the wait after it.
// A successful cycle clears the parent-failure flag; a failed one is
// logged on "critical" with the "PostResultsForwarder" lines, sets the flag and backs off; each
// such line is said once until a cycle succeeds again (a road with no parent URL says so once,
// not every minute), while "Deleting cache..." is said at each batch given up; 503
// always backs off and never gives a batch up. A parent URL that names this relay
// (ParentURLNamesThisRelay) fails the cycle without a line of its own: the requester's policy says
// it once for each value of the setting. Past the give-up interval without a success, a
// cycle whose post failed (another status, a transfer failure, an answer past its limit, a batch
// the parent rejected) calls
// DiscardBatch, which may drop that batch; local failures (files, encryption) never do.
// Anything that escapes a cycle is logged and counts as a failure: the thread ends only at stop.
// Timing (microseconds, read once at construction): the minimum delay is min(2 x ResultTimeLimit,
// 300 s), the give-up interval min(6 x PostTimeout, 24 h), the maximum delay the larger of 5 x the
// minimum delay and the give-up interval, the interval ResultTimeLimit. Time is the monotonic
// clock of CurrentClock().
// The retry schedule's jitter takes its bits from `randomBits` (libcrypto's unless a test gives
// fixed ones). Batches are sized by `bodyLimit`, read as each batch is built, so that a change
// counts at the next batch (a parent reads them within the same limit, taken to be this relay's).
// Ownership: borrows the settings, the requester, the stop event, the flag, the body size limit
// and the random bits, which must outlive it. Threads: its own; the flag is shared with the other
// forwarder (the last writer wins).
class ForwarderLoop : public Callable<> {
 public:
  ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                const BodySizeLimit& bodyLimit, const char* threadName,
                RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~ForwarderLoop() override = default;

  // The least time from the start of a cycle to the start of a woken one: a buffer that stays
  // full of what cannot be forwarded (ResultSizeLimit 0) wakes at most ten cycles a second.
  static constexpr std::int64_t kWokenCycleSpacing = 100'000;
  // The distinct failure lines remembered as said at once.
  static constexpr std::size_t kFailureLinesKept = 16;

  void Run() override;
  // Asks for the next cycle now (see above). Any thread; costs one atomic exchange while a wake
  // is pending. Raises Windows::Error when the event cannot be set.
  void Wake();

  std::int64_t MinimumDelay() const noexcept { return minimumDelay_; }
  std::int64_t GiveUpInterval() const noexcept { return giveUpInterval_; }

 protected:
  // One cycle; raises on every failure. A post the parent refused raises
  // UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge or ParentRejectedBatch.
  virtual void ForwardOnce() = 0;
  // Called in the give-up state after a failed post, within the handler of its exception: drops
  // what the failed post carried, as the forwarder's rule is. Failures are logged.
  virtual void DiscardBatch() {}
  // Read after a successful cycle: its last batch was cut at ResultSizeLimit with files still
  // waiting behind it.
  virtual bool IsFullBatchWaiting() const { return false; }

  bool GivingUp() const noexcept { return givingUp_; }
  // Raises StopRequest once the stop event is set.
  void CheckForStop() { interruptor_.CheckForStop(); }
  PostResultsForwardingSettings& Settings() noexcept { return *settings_; }
  HTTPRequester& Requester() noexcept { return *requester_; }
  // The largest body a batch may be, in bytes, as it is now.
  std::uint64_t BodyLimitBytes() const { return bodyLimit_->Bytes(); }

 private:
  // One cycle and its outcome; false when the loop must end (a stop). Sets succeeded_.
  bool Cycle();
  // Logs "Deleting cache..." and runs DiscardBatch.
  void GiveUp();
  void RecordFailure(Time now);
  // A failed cycle's line, unless it was said since the last successful cycle; `key` (the line
  // itself unless given) tells what counts as the same line.
  void SayFailure(const std::string& line) { SayFailure(line, line); }
  void SayFailure(const std::string& key, const std::string& line);

  PostResultsForwardingSettings* settings_;
  HTTPRequester* requester_;
  const Event& stopEvent_;
  EventInterruptor interruptor_;
  MutexGuarded<bool>* parentFailed_;
  const BodySizeLimit* bodyLimit_;
  const char* threadName_;
  std::int64_t minimumDelay_;
  std::int64_t giveUpInterval_;
  RetrySchedule schedule_;
  // Set by Wake, reset as a cycle begins; wakeAsked_ spares Wake a system call while it is set.
  Event wake_;
  std::atomic<bool> wakeAsked_{false};
  bool givingUp_ = false;
  bool succeeded_ = false;
  // The failure lines said since the last successful cycle.
  SaidOnce<> failuresSaid_{kFailureLinesKept};
};

// The parent's answer to a post, 200, did not carry "x-tarvok-itclient-status: 1".
void CheckParentAccepted(const class HTTPResponse& response);
// Writes the line on the "critical" channel when that is enabled.
void LogForwarderCritical(const std::string& line);
// The text of the exception being handled.
std::string DescribedForwarderException();

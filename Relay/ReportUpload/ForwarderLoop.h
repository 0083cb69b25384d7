#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Relay/ReportUpload/PostResultsForwardingSettings.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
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
// such line is said once until a cycle succeeds again. A parent URL that names this relay
// (ParentURLNamesThisRelay) fails the cycle without a line of its own: the requester's policy says
// it once for each value of the setting; so does an empty one (ReportParentURLNotSet): ParentURL
// says it once until it finds the setting set.
// What the parent never refused is never given up: a post that got no answer (no connection, a
// time-out, a TLS failure, a parent URL that is empty or names this relay), an answer that is no
// refusal (5xx, a redirect, one past its limit), and every local failure (files, encryption) keep
// their batch and back off, however long that lasts; once the give-up interval has passed without a
// success, "PostResultsForwarder: the parent has taken nothing for {N} s: {kept} are kept and
// posted again until it does" is said once until a cycle succeeds. Giving up applies only to a
// batch the parent refused as such (IsRefusalStatus, or ParentRejectedBatch): past the give-up
// interval the forwarder may set it aside (HasSetAsideBatch), and the next cycle then follows
// within the minimum delay instead of backing off, so that the batches behind it go.
// Anything that escapes a cycle is logged and counts as a failure: the thread ends only at stop.
// Timing (microseconds, read once at construction): the minimum delay is min(2 x ResultTimeLimit,
// 300 s), the give-up interval min(6 x PostTimeout, 24 h), the maximum delay the larger of 5 x the
// minimum delay and the give-up interval, the interval ResultTimeLimit. Time is the monotonic
// clock of CurrentClock().
// The retry schedule's jitter takes its bits from `randomBits` (libcrypto's unless a test gives
// fixed ones). Batches are sized by `bodyLimit`, read as each batch is built, so that a change
// counts at the next batch (a parent reads them within the same limit, taken to be this relay's).
// `kept` names what the forwarder keeps for the lines ("reports", "fast results").
// Ownership: borrows the settings, the requester, the stop event, the flag, the body size limit,
// the random bits and the text `kept`, which must outlive it. Threads: its own; the flag is shared
// with the other forwarder (the last writer wins).
class ForwarderLoop : public Callable<> {
 public:
  ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                const BodySizeLimit& bodyLimit, const char* threadName, const char* kept,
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
  // One cycle; raises on every failure. A post the parent did not take raises
  // UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge, ParentRejectedBatch,
  // ParentURLNamesThisRelay or ReportParentURLNotSet.
  virtual void ForwardOnce() = 0;
  // Read after a failed cycle: it set aside the batch that the parent refused (above), so that
  // the next cycle does not back off.
  virtual bool HasSetAsideBatch() const { return false; }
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
  // ParentRelayURL as it is now. An empty one raises ReportParentURLNotSet after saying, once until
  // a call finds the setting set, "PostResultsForwarder: parent relay URL is not set
  // (_VYDRelay_PostResults_ParentRelayURL): {kept} are kept until it is".
  CopiedUString<UTF8> ParentURL();

 private:
  // One cycle and its outcome; false when the loop must end (a stop). Sets succeeded_.
  bool Cycle();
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
  const char* kept_;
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
  // The line of an empty ParentRelayURL was said since the setting was last found set.
  bool unsetParentSaid_ = false;
};

// A status by which the parent refused a batch as such (4xx): a batch it would refuse again.
constexpr bool IsRefusalStatus(std::int32_t status) noexcept {
  return status >= 400 && status < 500;
}

// The parent's answer to a post, 200, did not carry "x-tarvok-itclient-status: 1".
void CheckParentAccepted(const class HTTPResponse& response);
// Writes the line on the "critical" channel when that is enabled.
void LogForwarderCritical(const std::string& line);
// The text of the exception being handled.
std::string DescribedForwarderException();

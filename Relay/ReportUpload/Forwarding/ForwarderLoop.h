#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

class HTTPHeaderMap;
class HTTPRequester;

// The loop that the report forwarders share, a thread body: until the stop event is set, one
// cycle (ForwardOnce, in the crash-dump guard), then a wait on the stop event for the next.
// What the parent takes and refuses: the forwarder tells the loop of each batch the parent took
// (NoteTaken) and of each it refused as such (NoteRefused, within the handler of the refusal: a
// 4xx status, IsRefusalStatus, or 200 without the acceptance header, ParentRejectedBatch), and the
// loop judges the refusal:
// - the first since the parent last took a batch (kTryAnother): the batch stays, and the forwarder
//   goes on with another one in the same cycle, so that the parent tells which is at fault;
// - the same for a batch that was refused before, a batch having been taken since (kSetAside): the
//   parent refuses this batch and takes others; the forwarder sets it aside (SetAsideBatches.h),
//   said once with its name and the answer, or, past the set-aside bound (said once until a batch
//   is set aside again), keeps it in place and posts it again after the parent takes another,
//   the others going meanwhile;
// - a refusal that follows another without a batch taken between (kRoad), or a first one with
//   nothing else to try: the road to the parent is at fault (a wrong path, a proxy's credentials,
//   trust, the parent's body limit), not a batch: every batch stays, posted again on the schedule,
//   and the cycle fails with ParentRefusesBatches (RaiseRoadFault), said once until the parent
//   takes a batch: "PostResultsForwarder: the parent refuses every batch and takes none ({answer}
//   from {url}, setting _VYDRelay_PostResults_ParentRelayURL): {kept} are kept and posted again
//   until it takes them; {what such an answer usually means}" (RefusalAdvice).
// Set-aside batches go again: after the parent takes a batch that ends a stretch of refusals (a
// cycle that failed with ParentRefusesBatches), and after the first batch it takes after a start,
// ResendDue tells the forwarder to post its set-aside batches once more, each as it stands: one
// the parent takes is removed, one it refuses while it takes others stays aside.
// Schedule: a RetrySchedule of `backOff` (ForwarderBackOff.h), as the upload manager's. Every batch
// the parent takes restarts it (NoteTaken); a cycle that failed backs off from there; a cycle that
// posted nothing (nothing to post, no parent set, a parent URL naming this relay) is neither a
// success nor a failure: the next follows one interval later. After a cycle whose last batch the
// parent took was cut at ResultSizeLimit with files still waiting (IsFullBatchWaiting), the next
// runs at once. Wake (intake, when the report buffer fills or refuses) ends the wait early: after a
// cycle that did not fail, no sooner than kWokenCycleSpacing after it began; after a failed one,
// no later than kWokenRetry after it began, so that while intake refuses reports for a full
// buffer the parent is tried at least once a minute. A Wake during a cycle wakes the wait after
// it.
// Once the parent has taken no batch for longer than the give-up interval (from the last batch it
// took, or the start), "PostResultsForwarder: the parent has taken nothing for {N} s: {kept} are
// kept and posted again until it does" is said once until it takes one. Nothing is given up.
// Other lines, on "critical", each said once until the parent takes a batch: "PostResultsForwarder
// (HTTP Error {status}): ..." for an answer that is no refusal (a 5xx, 503 as "Parent relay is
// busy, backing off.", a redirect, one past its limit), "PostResultsForwarder (CURL Error {code}):
// ..." for no answer, "PostResultsForwarder: {text}" for any other failure (files, encryption).
// Anything that escapes a cycle counts as a failure: the thread ends only at stop.
// Parent-failure flag: every failed cycle sets it and every batch taken clears it. A relay without
// a report parent clears it too, having no parent to fail: an empty ParentRelayURL
// (ReportParentURLNotSet, said once by ParentURL) or one naming this relay
// (ParentURLNamesThisRelay, said once for the setting's value by the requester's policy).
// Timing (microseconds, from `backOff`): minimum delay, give-up interval, maximum delay, interval.
// Time is the monotonic clock of CurrentClock(); the schedule's jitter takes its bits from
// `randomBits` (libcrypto's unless a test gives fixed ones). Batches are sized by `bodyLimit`, read
// as each batch is built. `kept` names what the forwarder keeps for the lines ("reports", "fast
// results").
// Ownership: borrows the settings, the requester, the stop event, the flag, the body size limit,
// the random bits and the text `kept`, which must outlive it. Threads: its own, and any thread for
// Wake and KeptBecause; the flag is shared with the other forwarder (the last writer wins).
class ForwarderLoop : public Callable<> {
 public:
  ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                const char* threadName, const char* kept,
                RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~ForwarderLoop() override = default;

  // The least time from the start of a cycle to the start of a woken one: a buffer that stays
  // full of what cannot be forwarded (ResultSizeLimit 0) wakes at most ten cycles a second.
  static constexpr std::int64_t kWokenCycleSpacing = 100'000;
  // The longest time from the start of a failed cycle to the next once woken.
  static constexpr std::int64_t kWokenRetry = 60'000'000;
  // The distinct failure lines remembered as said at once.
  static constexpr std::size_t kFailureLinesKept = 16;
  // The Takes() of a batch never refused, for NoteRefused.
  static constexpr std::uint64_t kNeverRefused = UINT64_MAX;

  void Run() override;
  // Asks for the next cycle now (see above). Any thread; costs one atomic exchange while a wake
  // is pending. Raises Windows::Error when the event cannot be set.
  void Wake();
  // Why what the forwarder holds has not reached the parent, for intake's line of a full buffer:
  // "no report parent is set (_VYDRelay_PostResults_ParentRelayURL)",
  // "_VYDRelay_PostResults_ResultSizeLimit is 0: nothing is forwarded", "the report parent names
  // this relay (...)", "the parent has taken no batch for {N} s (...)", or "the parent takes
  // batches as they are posted". Any thread; reads the settings.
  std::string KeptBecause();

  // The batches the parent took since the start. Any thread.
  std::uint64_t BatchesTaken() const noexcept { return batchesTaken_.load(); }

  std::int64_t MinimumDelay() const noexcept { return backOff_.minimumDelay; }
  std::int64_t GiveUpInterval() const noexcept { return backOff_.giveUpInterval; }

 protected:
  // What NoteRefused makes of a refusal (above).
  enum class Refusal { kTryAnother, kSetAside, kRoad };

  // One cycle; raises on every failure. A post the parent did not take raises
  // UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge, ParentRefusesBatches,
  // ParentURLNamesThisRelay or ReportParentURLNotSet.
  virtual void ForwardOnce() = 0;
  // Read after a cycle in which the parent took a batch: its last one was cut at ResultSizeLimit
  // with files still waiting behind it.
  virtual bool IsFullBatchWaiting() const { return false; }
  // The setting that sizes the batches, for the advice on a 413: its name and value.
  virtual std::string BatchSizeSetting();
  // A batch set aside before was removed once the parent took it.
  virtual void NoteSetAsideRemoved(const FileLocation& /*batch*/) noexcept {}

  // The parent took a batch now: restarts the schedule, clears the flag and the lines said.
  void NoteTaken();
  // Within the handler of the parent's refusal of a batch: the refusal as judged above.
  // `refusedAt`: Takes() when this batch was refused last, kNeverRefused when never, 0 for a batch
  // set aside (refused before any batch of this run was taken).
  Refusal NoteRefused(std::uint64_t refusedAt);
  // Raises ParentRefusesBatches for the last refusal NoteRefused judged.
  [[noreturn]] void RaiseRoadFault() const;
  // The batches the parent took since the start.
  std::uint64_t Takes() const noexcept { return takes_; }
  // The parent refused a batch since it last took one.
  bool RefusedSinceTake() const noexcept { return refusedSinceTake_; }
  // True once for each stretch of refusals ended by a batch taken, and for the first batch taken
  // after the start: the forwarder posts its set-aside batches once more now. KeepResendDue when
  // it could not finish (a failure): the next batch taken asks again.
  bool TakeResendDue() noexcept;
  void KeepResendDue() noexcept { resendDue_ = true; }
  // The forwarder set a batch aside now: a pass of ResendSetAside that is due already passes over
  // it.
  void NoteSetAside(const FileLocation& batch) {
    setAsideSinceDue_.insert(batch.Text().StdString());
  }
  // Posts the road's batches set aside once more, each as it stands with `headers`
  // (SendSetAsideAgain), oldest first, but those set aside since the pass became due.
  void ResendSetAside(SetAsideBatches& setAside, SetAsideBatches::Road road,
                      const HTTPHeaderMap& headers);
  // Says the line on "critical" unless it was said since the parent last took a batch; `key`
  // tells what counts as the same line.
  void SayFailure(const std::string& line) { SayFailure(line, line); }
  void SayFailure(const std::string& key, const std::string& line);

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
  // How the last cycle ended.
  enum class Outcome { kPostedNothing, kTook, kFailed };
  // What keeps batches from the parent, for KeptBecause.
  enum class Road { kTaking, kFailing, kNoParent, kParentIsThisRelay };
  struct View {
    Road road = Road::kTaking;
    Time lastTake = 0;
  };

  // One cycle and its outcome; false when the loop must end (a stop). Sets outcome_.
  bool Cycle();
  // The road's line of a cycle that failed with ParentRefusesBatches.
  void SayRoadFault(std::int32_t status, const std::string& refusal);
  void SetRoad(Road road);
  // Posts one batch set aside as it stands: removed once the parent took it ("PostResultsForwarder:
  // the parent took {path}, a batch set aside before"), left where it is when refused while the
  // parent takes others (said once for each); a refusal after another raises ParentRefusesBatches,
  // and any failure asks for the pass again at the next batch taken (KeepResendDue).
  void SendSetAsideAgain(SetAsideBatches& setAside, const FileLocation& batch,
                         const HTTPHeaderMap& headers);

  PostResultsForwardingSettings* settings_;
  HTTPRequester* requester_;
  const Event& stopEvent_;
  EventInterruptor interruptor_;
  MutexGuarded<bool>* parentFailed_;
  const BodySizeLimit* bodyLimit_;
  const char* threadName_;
  const char* kept_;
  RandomBitsSource* randomBits_;
  ForwarderBackOff backOff_;
  RetrySchedule schedule_;
  // Set by Wake, reset as a cycle begins; wakeAsked_ spares Wake a system call while it is set.
  Event wake_;
  std::atomic<bool> wakeAsked_{false};
  Outcome outcome_ = Outcome::kPostedNothing;
  // When the next cycle is due after one that posted nothing.
  Time idleUntil_ = 0;
  // The failure lines said since the parent last took a batch.
  SaidOnce<> failuresSaid_{kFailureLinesKept};
  // The line of an empty ParentRelayURL was said since the setting was last found set.
  bool unsetParentSaid_ = false;
  // The judging of refusals: batches taken, a refusal since the last, the last refusal's status
  // and text, a cycle failed by refusals since the last batch taken, set-aside batches to post.
  std::uint64_t takes_ = 0;
  bool refusedSinceTake_ = false;
  // Refused twice with no batch taken between: the road's fault, said as such.
  bool refusedAgain_ = false;
  std::int32_t lastRefusalStatus_ = 0;
  std::string lastRefusal_;
  bool refusalStretch_ = false;
  bool resendDue_ = true;
  // The set-aside batches refused again whose line was said, and those set aside since the pass of
  // ResendSetAside became due.
  std::set<std::string> staysAsideSaid_;
  std::set<std::string> setAsideSinceDue_;
  MutexGuarded<View> view_;
  std::atomic<std::uint64_t> batchesTaken_{0};
};

// A status by which the parent refused a batch as such (4xx): a batch it would refuse again.
constexpr bool IsRefusalStatus(std::int32_t status) noexcept {
  return status >= 400 && status < 500;
}

// Within a handler: the status of the parent's refusal being handled, an UnexpectedHTTPResponse's
// 4xx or 200 for ParentRejectedBatch; 0 when it is no refusal.
std::int32_t HandledRefusalStatus() noexcept;
// What an answer of `status` that refuses every batch usually means, for the road's line;
// `sizeSetting` the setting that sizes the batches (for a 413).
std::string RefusalAdvice(std::int32_t status, const std::string& sizeSetting);
// The parent's answer to a post, 200, did not carry "x-tarvok-itclient-status: 1".
void CheckParentAccepted(const class HTTPResponse& response);
// Writes the line on the "critical" channel when that is enabled.
void LogForwarderCritical(const std::string& line);
// The text of the exception being handled.
std::string DescribedForwarderException();

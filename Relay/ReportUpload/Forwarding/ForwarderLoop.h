#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

class HTTPHeaderMap;
class HTTPRequester;

// The loop that the report forwarders share, a thread body: until the stop event is set, one
// cycle (ForwardOnce, in the crash-dump guard), then a wait on the stop event for the next.
// What the parent takes and refuses: the forwarder tells the loop of each batch the parent took
// (NoteTaken); what it refused as such (a 4xx status, IsRefusalStatus, or 200 without the
// acceptance header, ParentRejectedBatch) is held apart and judged by the loop's HeldApartItems
// (HeldApartItems.h, run around each cycle): a refusal is held against exactly what was refused,
// and only once the parent has shown that it takes the rest; two cycles in a row that refused a
// fresh batch and took nothing are a road fault (a wrong path, a proxy's credentials, trust, the
// parent's body limit): the second cycle fails with ParentRefusesBatches, and each cycle after it
// posts one item to try the road, failing on its refusal too, until the parent takes a batch; said
// once until it does: "PostResultsForwarder: the parent refuses every batch and takes none
// ({answer} from {url}, setting _VYDRelay_PostResults_ParentRelayURL): {kept} are kept and posted
// again until it takes them; {what such an answer usually means}" (RefusalAdvice). The requester
// says no line of a refusal (HTTPRequestOptions::callerJudgesRefusals): this is the one line. A
// cycle whose posts were refused, short of a road fault, is no failure and no success: the next
// follows one interval later.
// Set-aside batches and reports (SetAsideBatches.h) are posted again, each alone, in a cycle in
// which the parent took a batch and the road is not at fault (ResendDue): the first such cycle
// after a start, and then once every ResendSpacing (kResendSpacing, at most the give-up interval),
// each in turn from where the last pass stopped, but those set aside in that same cycle. One the
// parent takes is removed ("PostResultsForwarder: the parent took {path}, set aside before"); one
// it refuses again stays aside, said once for each ("PostResultsForwarder: the parent refused
// again {path}, set aside before ({answer}): it stays aside"); kMostRefusalsInRow refusals in a row
// end the pass, the rest waiting for the next. These refusals are not counted in the road's
// stretch: each was judged before. Schedule: a RetrySchedule of `backOff` (ForwarderBackOff.h), as
// the upload manager's. Every batch the parent takes restarts it (NoteTaken); a cycle that failed
// backs off from there; a cycle that posted nothing (nothing to post, no parent set, a parent URL
// naming this relay), or whose posts were refused in a run short of the road's, is neither a
// success nor a failure: the next follows one interval later. After a cycle whose last batch the
// parent took was cut at ResultSizeLimit with files still waiting (IsFullBatchWaiting), or that
// left items held apart to post (HeldApartItems::IsMoreWaiting), the next runs at once. Wake
// (intake, when the report buffer fills or refuses) ends the wait early: after a cycle that did not
// fail, no sooner than kWokenCycleSpacing after it began; after a failed one, no later than
// kWokenRetry after it began, so that while intake refuses reports for a full buffer the parent is
// tried at least once a minute. A Wake during a cycle wakes the wait after it. Once the parent has
// taken no batch for longer than the give-up interval (from the last batch it took, or the start),
// "PostResultsForwarder: the parent has taken nothing for {N} s: {kept} are kept and posted again
// until it does" is said once until it takes one. Nothing is given up. Other failures: the parent
// requester says once a failed exchange with the parent ("Exchange with the parent relay at {url}
// failed: ..." for a transfer that failed, an answer of 500 or above, 503 included, or one past its
// limit: ParentFailureLog.h), and the loop adds no line of its own for them; any other failure
// (files, encryption) is said "PostResultsForwarder: {text}", once until the parent takes a batch.
// Anything that escapes a cycle counts as a failure: the thread ends only at stop. Parent-failure
// flag: every failed cycle sets it and every batch taken clears it. A relay without a report parent
// clears it too, having no parent to fail: an empty ParentRelayURL (ReportParentURLNotSet, said
// once by ParentURL) or one naming this relay (ParentURLNamesThisRelay, said once for the setting's
// value by the requester's policy). Timing (microseconds, from `backOff`): minimum delay, give-up
// interval, maximum delay, interval. Time is the monotonic clock of CurrentClock(); the schedule's
// jitter takes its bits from `randomBits` (libcrypto's unless a test gives fixed ones). Batches are
// sized by `bodyLimit`, read as each batch is built. `kept` names what the forwarder keeps for the
// lines ("reports", "fast results"). Ownership: borrows the settings, the requester, the stop
// event, the flag, the body size limit, the random bits and the text `kept`, which must outlive it;
// owns what is held apart. Threads: its own, and any thread for Wake and KeptBecause; the flag is
// its road's alone.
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
  static constexpr std::uint64_t kMostRefusalsInRow = HeldApartItems::kMostRefusalsInRow;
  // The spacing of the passes that post the set-aside batches again, when the give-up interval is
  // not shorter.
  static constexpr std::int64_t kResendSpacing = 300'000'000;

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
  // How often the set-aside batches are posted again while the parent takes batches.
  std::int64_t ResendSpacing() const noexcept {
    return std::min(kResendSpacing, backOff_.giveUpInterval);
  }

 protected:
  // One cycle; raises on every failure. A post the parent did not take raises
  // UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge, ParentRefusesBatches,
  // ParentURLNamesThisRelay or ReportParentURLNotSet.
  virtual void ForwardOnce() = 0;
  // Read after a cycle in which the parent took a batch: its last one was cut at ResultSizeLimit
  // with files still waiting behind it.
  virtual bool IsFullBatchWaiting() const { return false; }
  // The setting that sizes the batches, for the advice on a 413: its name and value.
  virtual std::string BatchSizeSetting();
  // Posts one item set aside (ResendSetAside), as it stands unless the forwarder builds a batch of
  // it; raises the post's failures as PostToParent does.
  virtual void PostSetAside(const FileLocation& item, const HTTPHeaderMap& headers);
  // An item set aside was removed once the parent took it.
  virtual void NoteSetAsideRemoved(const FileLocation& /*item*/) noexcept {}

  // The parent took a batch now: restarts the schedule, clears the flag and the lines said, ends
  // a run of refusals.
  void NoteTaken();
  // Within the handler of a post's failure: the refusal, or none when it is no refusal.
  static std::optional<HeldRefusal> HandledRefusal();
  // What the forwarder holds apart, judged around each cycle.
  HeldApartItems& Held() noexcept { return held_; }
  // The batches the parent took since the start.
  std::uint64_t Takes() const noexcept { return takes_; }
  bool IsRoadAtFault() const noexcept { return held_.IsRoadAtFault(); }
  // The forwarder set an item aside now: the pass of this cycle passes over it.
  void NoteSetAside(const FileLocation& item) {
    setAsideInCycle_.insert(item.Text().StdString());
  }
  // Whether the set-aside items are to be posted again in this cycle (see above).
  bool ResendDue() const noexcept;
  // Posts the road's items set aside again as the class says (PostSetAside, with `headers`), and
  // `more` (items the forwarder keeps in place for want of room to set them aside) as
  // `postMore(index)` posts them: true when taken, false when refused, the failures raised. Raises
  // the failures but the refusals, and ParentRefusesBatches never.
  template <class PostMore>
  void ResendSetAside(SetAsideBatches& setAside, SetAsideBatches::Road road,
                      const HTTPHeaderMap& headers, std::size_t more, PostMore&& postMore);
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
  // What a post of an item set aside came to.
  enum class Resent { kTaken, kRefused };

  // One cycle and its outcome; false when the loop must end (a stop). Sets outcome_.
  bool Cycle();
  // The road's line of a cycle that failed with ParentRefusesBatches.
  void SayRoadFault(std::int32_t status, const std::string& refusal);
  void SetRoad(Road road);
  // Posts one item set aside: removed once the parent took it, left where it is when refused
  // (said once for each). Raises the failures but a refusal.
  Resent SendSetAsideAgain(SetAsideBatches& setAside, const FileLocation& item,
                           const HTTPHeaderMap& headers);
  // The pass of ResendSetAside for the items set aside; false when the refusals in a row ended it.
  bool ResendItems(SetAsideBatches& setAside, SetAsideBatches::Road road,
                   const HTTPHeaderMap& headers, std::uint64_t& refusedInRow);
  void NoteResendPassed(bool finished) noexcept;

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
  // Batches taken, at the start of this cycle too.
  std::uint64_t takes_ = 0;
  std::uint64_t takesAtCycleStart_ = 0;
  HeldApartItems held_;
  // The passes posting set-aside items again: the first after a start is due at the first batch
  // taken, the next at nextResend_; the name after which the next pass begins (empty: the first).
  bool resendAtStart_ = true;
  Time nextResend_ = 0;
  std::string resendAfter_;
  // The items refused again whose line was said, and those set aside in this cycle.
  std::set<std::string> staysAsideSaid_;
  std::set<std::string> setAsideInCycle_;
  MutexGuarded<View> view_;
  std::atomic<std::uint64_t> batchesTaken_{0};
};

template <class PostMore>
void ForwarderLoop::ResendSetAside(SetAsideBatches& setAside, SetAsideBatches::Road road,
                                   const HTTPHeaderMap& headers, std::size_t more,
                                   PostMore&& postMore) {
  std::uint64_t refusedInRow = 0;
  bool finished = ResendItems(setAside, road, headers, refusedInRow);
  for (std::size_t i = more; finished && i > 0; --i) {
    CheckForStop();
    // From the last, so that an item that goes leaves the indexes before it as they were.
    if (postMore(i - 1)) {
      refusedInRow = 0;
    } else if (++refusedInRow >= kMostRefusalsInRow) {
      finished = false;
    }
  }
  NoteResendPassed(finished);
}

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
// The options of a forwarder's post: an exchange's deadline, the parent's refusals judged by the
// forwarder alone (HTTPRequestOptions::callerJudgesRefusals).
struct HTTPRequestOptions ForwarderExchangeOptions();
// The parent's answer to a post, 200, did not carry "x-tarvok-itclient-status: 1".
void CheckParentAccepted(const class HTTPResponse& response);
// Writes the line on the "critical" channel when that is enabled.
void LogForwarderCritical(const std::string& line);
// The text of the exception being handled.
std::string DescribedForwarderException();

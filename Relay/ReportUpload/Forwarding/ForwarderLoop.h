#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLog.h"
#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "Relay/ReportUpload/Forwarding/ParentPace.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/SetAsideLines.h"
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
// Every post goes through PostToParent, which reads the parent's answer through the one table of
// what it means (ParentAnswerMeaning.h): taken (200 with "x-tarvok-itclient-status: 1": the
// forwarder tells the loop, NoteTaken); a refusal of what was posted (400, 413, 415, 422, or an
// answer 2xx without the acceptance header) or of the road (a path, trust or proxy answer: 401,
// 403, 404, 405, 407, ...), held apart and judged by the loop's HeldApartItems (HeldApartItems.h,
// run around each cycle): a refused post is parted at once, by network and then in halves, until
// each refused item stands alone, and holds back only itself, whatever the road's state; two
// cycles in which the parent took nothing and either answered about the road or refused a post of
// a network it had taken a post of since it last refused one (never what networks whose every
// post it refuses can bring, the relay's own machine one network among the others) are a road
// fault: the second cycle fails with ParentRefusesBatches, and so does each later one in which
// the parent refuses and takes nothing, until it takes one; a fault of the road's answers backs
// off as any failure, one of refusals of what was posted keeps the interval (a few posts a cycle,
// so that the first post the parent takes ends it at once); said once until it does:
// "PostResultsForwarder: the parent refuses every batch and takes none ({answer} from {url},
// setting _VYDRelay_PostResults_ParentRelayURL): {kept} are kept and posted again until it takes
// them; {what such an answer usually means}" (RefusalAdvice). A cycle whose posts were refused,
// short of a road fault, is no failure and no success: the next follows one interval later; when
// two such cycles in a row refused fresh posts and took nothing (the posts of one network, or of
// posters not known after a start), and the parent has taken nothing since the start or for the
// give-up interval, it is said once until the parent takes one:
// "PostResultsForwarder: the parent refuses every batch of {networks} and takes none ({answer}
// from {url}, setting _VYDRelay_PostResults_ParentRelayURL): they are kept and posted again until
// it takes them, and the batches of other networks go on; {what such an answer usually means}".
// A request to slow down (408, 429, 503) ends the cycle's posts with ParentAsksToSlowDown: nothing
// is set aside, held against a client or counted as a failure (the parent-failure flag stays as it
// was, so intake refuses nobody for it); what was being posted goes back as it was (a batch of
// reports is built again, larger by what came meanwhile). The road then keeps the pace the parent
// asked, which it shares with the other road (`pace`, ParentPace.h: its Retry-After, read as a
// date against the wall clock, at least ParentPace::kLeastPace and at most the maximum delay;
// without one, the minimum delay doubled at each request while paced): one post a cycle, the
// passes below included (a pass posts in a slot nothing else held apart needed), the cycles
// taking the clean batch and what is held apart in turn, each cycle at this road's slot
// (ParentPace::SlotFor: one post per pace on both roads together, the roads in turn, a road with
// nothing to post keeping none), until the pace ends as ParentPace says.
// Said once for both roads until the parent went ParentPace::kPaceQuiet without asking:
// "PostResultsForwarder: the parent asks this relay to slow down ({answer} from {url}, setting
// _VYDRelay_PostResults_ParentRelayURL): reports and fast results are kept, nothing is refused,
// and one post goes every {N} s, reports and fast results in turn (its Retry-After: {value})".
// The requester says no line of the answers the table gives the road to judge
// (HTTPRequestOptions::callerJudgesRefusals): these are the lines.
// What is set aside (SetAsideBatches.h) and what is left in place at its bound is posted again,
// each alone (ResendSetAside), at a pass that comes whether or not the parent took anything else,
// and while the road is at fault too: at the first cycle
// after a start, and then once every ResendSpacing (kResendSpacing, at most the give-up interval),
// each in turn from where the last pass stopped, but those set aside in that same cycle; in that
// cycle HeldApartItems also posts again what it holds refused alone, so that a network refused at
// intake for its refused posts never waits for another network to post. One the parent takes is
// removed (and its network noted taken), one it refuses again stays aside (its network held apart
// still, HeldApartItems::NoteRefusedAgain); the lines are SetAsideLines.h's. kMostRefusalsInRow
// refusals in a row end the pass, the rest waiting for the next; these refusals are not counted in
// the road's stretch: each was judged before.
// Schedule: a RetrySchedule of `backOff` (ForwarderBackOff.h), as the upload manager's. Every post
// the parent takes restarts it (NoteTaken); a cycle that failed backs off from there; a cycle that
// posted nothing (nothing to post, no parent set, a parent URL naming this relay), or whose posts
// were refused in a run short of the road's, is neither a success nor a failure: the next follows
// one interval later. After a cycle whose last batch the parent took was cut at ResultSizeLimit
// with files still waiting (IsFullBatchWaiting), or that left items held apart to post
// (HeldApartItems::IsMoreWaiting), the next runs at once (at the pace, while one is kept). Wake
// (intake, when the report buffer fills or refuses) ends the wait early: after a cycle that did not
// fail, no sooner than kWokenCycleSpacing after it began; after a failed one, no later than
// kWokenRetry after it began, so that while intake refuses reports for a full buffer the parent is
// tried at least once a minute. A Wake during a cycle wakes the wait after it. Once the parent has
// taken no batch for longer than the give-up interval (from the last batch it took, or the start),
// "PostResultsForwarder: the parent has taken nothing for {N} s: {kept} are kept and posted again
// until it does" is said once until it takes one; while a pace is kept the wait is the pace's:
// "PostResultsForwarder: no {kept} went for {N} s: they wait for the pace the parent asks (one post
// every {P} s, reports and fast results in turn) and are kept until their turn". Nothing is given
// up. Other failures: the parent
// requester says once a failed exchange with the parent ("Exchange with the parent relay at {url}
// failed: ..." for a transfer that failed, an answer that the table calls the parent's failure, or
// one past its limit: ParentFailureLog.h), and the loop adds no line of its own for them; any other
// failure (files, encryption) is said "PostResultsForwarder: {text}", once until the parent takes a
// batch. Anything that escapes a cycle counts as a failure: the thread ends only at stop.
// Parent-failure flag: every failed cycle sets it and every batch taken clears it. A relay without
// a report parent clears it too, having no parent to fail: an empty ParentRelayURL
// (ReportParentURLNotSet, said once by ParentURL) or one naming this relay
// (ParentURLNamesThisRelay, said once for the setting's value by the requester's policy). Timing
// (microseconds, from `backOff`): minimum delay, give-up interval, maximum delay, interval. Time is
// the monotonic clock of CurrentClock(); the schedule's jitter takes its bits from `randomBits`
// (libcrypto's unless a test gives fixed ones). Batches are sized by `bodyLimit`, read as each
// batch is built. `kept` names what the forwarder keeps for the lines ("reports", "fast results").
// Ownership: borrows the settings, the requester, the stop event, the flag, the body size limit,
// the random bits and the text `kept`, which must outlive it; owns what is held apart. Threads: its
// own, and any thread for Wake and KeptBecause; the flag is its road's alone.
class ForwarderLoop : public Callable<> {
 public:
  ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff, ParentPace& pace,
                ParentPace::Road road, const char* threadName, const char* kept,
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
  // The thread body is these two, for a driver that runs the loop on a thread and clock of its own
  // (a simulation): one cycle (false when a stop ended it, the loop then ends), and when the next
  // is due as the wait after a cycle sees it now (a wake, the pace's slot), and when it is due but
  // for the pace.
  bool RunCycle();
  Time NextCycleAt();
  Time DueAt() const;
  // Asks for the next cycle now (see above). Any thread; costs one atomic exchange while a wake
  // is pending. Raises Windows::Error when the event cannot be set.
  void Wake();
  // Why what the forwarder holds has not reached the parent, for intake's line of a full buffer:
  // "no report parent is set (_VYDRelay_PostResults_ParentRelayURL)",
  // "_VYDRelay_PostResults_ResultSizeLimit is 0: nothing is forwarded", "the report parent names
  // this relay (...)", "the parent has taken no batch for {N} s (...)", "the parent refuses every
  // batch of {networks} (...)", "the parent asks this relay to slow down: one post every {N} s
  // (...)", or "the parent takes batches as they are posted".
  // Any thread; reads the settings.
  std::string KeptBecause();

  // The batches the parent took since the start. Any thread.
  std::uint64_t BatchesTaken() const noexcept { return batchesTaken_.load(); }

  std::int64_t MinimumDelay() const noexcept { return backOff_.minimumDelay; }
  std::int64_t GiveUpInterval() const noexcept { return backOff_.giveUpInterval; }
  // How often the set-aside batches are posted again.
  std::int64_t ResendSpacing() const noexcept {
    return std::min(kResendSpacing, backOff_.giveUpInterval);
  }

 protected:
  // One cycle; raises on every failure. A post the parent did not take raises
  // UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge, ParentRefusesBatches,
  // ParentAsksToSlowDown, ParentURLNamesThisRelay or ReportParentURLNotSet.
  virtual void ForwardOnce() = 0;
  // Read after a cycle in which the parent took a batch: its last one was cut at ResultSizeLimit
  // with files still waiting behind it.
  virtual bool IsFullBatchWaiting() const { return false; }
  // The setting that sizes the batches, for the advice on a 413: its name and value.
  virtual std::string BatchSizeSetting();
  // What this relay takes of the road's posts at the most, for the line of one set aside with 413:
  // "{n} bytes ({setting})".
  virtual std::string LargestTaken();
  // Posts one item set aside (ResendSetAside), as it stands unless the forwarder builds a batch of
  // it; answers and raises as PostToParent.
  virtual std::optional<HeldRefusal> PostSetAside(const FileLocation& item,
                                                  const HTTPHeaderMap& headers);
  // An item set aside was removed once the parent took it.
  virtual void NoteSetAsideRemoved(const FileLocation& /*item*/) noexcept {}

  // Posts the batch, its file or (null file) its text, with `headers` to ParentURL, and reads the
  // answer as the class says: none when the parent took it (the caller tells NoteTaken), else the
  // refusal; raises ParentAsksToSlowDown, UnexpectedHTTPResponse for the parent's failure, the
  // transfer's failures, ParentURLNamesThisRelay and ReportParentURLNotSet.
  std::optional<HeldRefusal> PostToParent(const FileLocation* batchFile, UText<UTF8> batchText,
                                          const HTTPHeaderMap& headers);
  // The parent took a batch now: restarts the schedule, clears the flag and the lines said, ends
  // a run of refusals.
  void NoteTaken();
  // What the forwarder holds apart, judged around each cycle, and the count of what the parent
  // took.
  HeldApartItems& Apart() noexcept { return apart_; }
  bool IsRoadAtFault() const noexcept { return apart_.IsRoadAtFault(); }
  // Notes an item the road set aside now as `copy`: the pass of this cycle passes over it, and
  // SetAsideLines says it at the cycle's end (`count` reports, the first `name`, of `poster`).
  void NoteSetAside(const SetAsideLines::Poster& poster, const std::string& name,
                    const FileLocation& copy, std::uint64_t count, std::uint64_t bytes,
                    const HeldRefusal& refusal);
  // Whether this cycle passes over what is set aside (see above).
  bool ResendDue() const noexcept;
  // Posts the road's items set aside again as the class says (PostSetAside, with `headers`), and
  // the items `road` leaves in place for want of room to set them aside. Raises the failures but
  // the refusals, and ParentRefusesBatches never.
  void ResendSetAside(SetAsideBatches& setAside, SetAsideBatches::Road road,
                      const HTTPHeaderMap& headers, HeldApartRoad& items);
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
  enum class Outcome { kPostedNothing, kTook, kSlowed, kFailed };
  // What keeps batches from the parent, for KeptBecause.
  enum class Road { kTaking, kFailing, kRefusing, kNoParent, kParentIsThisRelay };
  struct View {
    Road road = Road::kTaking;
    Time lastTake = 0;
    // Whose posts the parent refuses every one of (kRefusing).
    std::string refused;
  };

  // One cycle and its outcome; false when the loop must end (a stop). Sets outcome_.
  bool Cycle();
  // The road's line of a cycle that failed with ParentRefusesBatches.
  void SayRoadFault(std::int32_t status, const std::string& refusal);
  // The line of a parent that refuses every post of some networks, short of a road fault.
  void SayRefusals();
  // Tells the pace of a request to slow down, and says it as the class says.
  void NoteSlowDown(const ParentAsksToSlowDown& answer);
  void SetRoad(Road road);
  // Posts one item set aside: removed once the parent took it, left where it is when refused.
  // Raises the failures but a refusal. True when taken.
  bool SendSetAsideAgain(SetAsideBatches& setAside, const FileLocation& item,
                         const HTTPHeaderMap& headers);
  // How a pass over what is set aside ended: round the whole list, at kMostRefusalsInRow
  // refusals in a row (the rest at the next pass), or cut short by the cycle's posts (it goes on
  // in the next cycle).
  enum class Pass { kFinished, kRefused, kCut };
  // The pass of ResendSetAside for the items set aside, from the one after resendAfter_.
  Pass ResendItems(SetAsideBatches& setAside, SetAsideBatches::Road road,
                   const HTTPHeaderMap& headers, std::uint64_t& refusedInRow);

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
  // The parent's pace, which both roads share, and this road's name in it.
  ParentPace* pace_;
  ParentPace::Road road_;
  RetrySchedule schedule_;
  // Set by Wake, reset as a cycle begins; wakeAsked_ spares Wake a system call while it is set.
  Event wake_;
  std::atomic<bool> wakeAsked_{false};
  Outcome outcome_ = Outcome::kPostedNothing;
  // When the next cycle is due after one that posted nothing, or was asked to slow down.
  Time idleUntil_ = 0;
  // When the last cycle began, and when the next is due but for a wake and the pace.
  Time cycleStart_ = 0;
  Time due_ = 0;
  // The failure lines said since the parent last took a batch.
  SaidOnce<> failuresSaid_{kFailureLinesKept};
  // The line of an empty ParentRelayURL was said since the setting was last found set.
  bool unsetParentSaid_ = false;
  HeldApartItems apart_;
  SetAsideLines setAsideLines_;
  // The passes posting set-aside items again: the first is due at the first cycle after a start,
  // the next at nextResend_; the name after which the next pass begins (empty: the first); whether
  // this cycle's is due.
  bool resendAtStart_ = true;
  Time nextResend_ = 0;
  std::string resendAfter_;
  bool resendDue_ = false;
  // The items set aside in this cycle.
  std::set<std::string> setAsideInCycle_;
  MutexGuarded<View> view_;
  std::atomic<std::uint64_t> batchesTaken_{0};
};

// What an answer of `status` that refuses every batch usually means, for the road's line;
// `sizeSetting` the setting that sizes the batches (for a 413).
std::string RefusalAdvice(std::int32_t status, const std::string& sizeSetting);
// The options of a forwarder's post: an exchange's deadline, the parent's answers that the table
// gives the road to judge judged by the forwarder alone (HTTPRequestOptions::callerJudgesRefusals).
struct HTTPRequestOptions ForwarderExchangeOptions();

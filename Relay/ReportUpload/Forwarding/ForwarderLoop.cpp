/*
 * Runs one road's posts to the parent as a loop of cycles on one thread. Run calls RunCycle, whose
 * Cycle lets ForwardOnce post and sorts whatever it raises into an outcome; RunCycle turns that
 * outcome into a due time, and Run sleeps until then or until the slot of the pace shared with the
 * other road. PostToParent splits answers into taken, refused and raised failures, and
 * ResendSetAside offers refused batches again. NoteTaken ends a failing streak as soon as one
 * batch is taken. What KeptBecause tells comes from a locked view that the cycles update.
 */
#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Keeps the reason phrase of an answer, which the recorded response does not.
class ReasonKeeper : public HTTPResponseReceiver {
 public:
  // PostToParent reads the reason after Request has returned, so it is kept as a copy and not as
  // the view passed in.
  void Status(std::int32_t /*code*/, UText<UTF8> reason) override {
    reason_ = CopiedUString<UTF8>(reason);
  }
  UText<UTF8> Reason() const noexcept { return reason_.Text(); }

 private:
  CopiedUString<UTF8> reason_;
};

// The key under which the line of batches kept past the give-up interval is said once; no failure
// line is ever this text.
constexpr char kKeptLineKey[] = "kept";

// Monotonic time, so that a change of the wall clock neither hurries nor delays a retry. The wall
// clock serves the Retry-After reading in PostToParent.
Time Now() { return CurrentClock().MonotonicMicroseconds(); }

void LogCritical(const std::string& line) { LogForwarderCritical(line); }

std::string Described() { return DescribedForwarderException(); }

std::string ReportParentName() { return kReportParentSetting.Name().Text().StdString(); }

}  // namespace

// Keeps the addresses of the settings, requester, failure flag, body limit, pace and random
// source, which must outlive the loop. The view starts with the construction time as its last
// take, so an outage from the very start is measured from here.
ForwarderLoop::ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                             const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                             const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                             ParentPace& pace, ParentPace::Road road, const char* threadName,
                             const char* kept, RandomBitsSource& randomBits)
    : settings_(&settings),
      requester_(&requester),
      stopEvent_(stopEvent),
      interruptor_(stopEvent),
      parentFailed_(&parentFailed),
      bodyLimit_(&bodyLimit),
      threadName_(threadName),
      kept_(kept),
      randomBits_(&randomBits),
      backOff_(backOff),
      pace_(&pace),
      road_(road),
      schedule_(backOff.minimumDelay, backOff.maximumDelay, backOff.interval, Now(), Now(),
                randomBits),
      apart_(std::min(kResendSpacing, backOff.giveUpInterval)),
      setAsideLines_(kept),
      view_(View{Road::kTaking, Now(), std::string()}) {}

// The first cycle runs at once; after it the loop sleeps between cycles until the stop event is
// set or a cycle reports a stop.
void ForwarderLoop::Run() {
  SetCurrentThreadName(threadName_);
  Clock& clock = CurrentClock();
  Event& freed = pace_->SlotFreed(road_);
  while (!stopEvent_.Wait(0)) {
    if (!RunCycle()) {
      return;
    }
    // Until the next cycle is due: a wake, a slot the other road left or had, and a pace that
    // began meanwhile each change when.
    for (Time next = NextCycleAt(); next > Now(); next = NextCycleAt()) {
      pollfd polls[3] = {{stopEvent_.Descriptor(), POLLIN, 0},
                         {wake_.Descriptor(), POLLIN, 0},
                         {freed.Descriptor(), POLLIN, 0}};
      clock.PollUntil(polls, 3, next);
      // Leaves only the waiting loop. The stop event is not reset, so the outer test sees it and
      // ends the thread.
      if (polls[0].revents != 0) {
        break;
      }
      if (polls[1].revents != 0) {
        // Only the event is cleared. wakeAsked_ stays set until the next cycle begins, so the
        // request still counts in DueAt.
        wake_.Reset();  // asked: NextCycleAt reads it
      }
      if (polls[2].revents != 0) {
        // A descriptor left readable would make every further poll return at once and the wait
        // spin.
        freed.Reset();
      }
    }
  }
}

// Runs one cycle and sets due_ from its outcome; false means a stop. Outcomes that neither took
// nor failed use the idleUntil_ that Cycle has set.
bool ForwarderLoop::RunCycle() {
  // A Wake from here on asks for the cycle after this one; one before it is answered by this.
  wake_.Reset();
  // A Wake that falls between the two resets may lose its flag without harm, since the cycle it
  // asks for is the one starting now. An event left set costs Run one needless pass.
  wakeAsked_.store(false);
  cycleStart_ = Now();
  if (!Cycle()) {
    return false;
  }
  due_ = idleUntil_;
  // While a full batch or more held-apart work waits, the next cycle is due at once, so a backlog
  // drains without the interval between cycles.
  if (outcome_ == Outcome::kTook && (IsFullBatchWaiting() || apart_.IsMoreWaiting())) {
    due_ = Now();
  } else if (outcome_ == Outcome::kTook || outcome_ == Outcome::kFailed) {
    // An attempt due now is overdue too: a cycle that failed without taking any time (a local
    // failure, on a coarse or fake clock) must not run again at once, for ever.
    schedule_.NotBefore(Now() + 1);
    due_ = schedule_.NextAttempt();
    // With a maximum of 300 s the part taken off is at most an eighth, 37.5 s, so a delay of 300 s
    // ends between 262.5 s and 300 s.
    if (outcome_ == Outcome::kFailed && due_ - Now() >= backOff_.maximumDelay) {
      // At the cap the relays of one outage would try together: spread below it.
      due_ -= RandomPortion(backOff_.maximumDelay / 8, *randomBits_);
    }
  }
  return true;
}

Time ForwarderLoop::NextCycleAt() {
  // While the parent keeps a pace, no cycle comes before this road's slot.
  return pace_->SlotFor(road_, DueAt());
}

// Without a wake this is due_. A wake is measured from the start of the last cycle, so a burst of
// wakes cannot bring cycles closer together than the spacing chosen here.
Time ForwarderLoop::DueAt() const {
  if (!wakeAsked_.load()) {
    return due_;
  }
  const Time woken = outcome_ == Outcome::kFailed ? cycleStart_ + kWokenRetry
                                                  : cycleStart_ + kWokenCycleSpacing;
  // The smaller of the two, so a wake can bring the cycle forward but not put it off.
  return std::min(due_, woken);
}

// Only the first call since the last cycle began sets the event; the others find the flag set and
// do nothing more. The flag is set before the event, so a loop woken by the event finds it.
void ForwarderLoop::Wake() {
  if (!wakeAsked_.exchange(true)) {
    wake_.Set();
  }
}

// Tests the causes in order of precedence: settings that stop all posting, then the parent's pace,
// then what the last cycles found. The settings are read afresh, so a change shows before the next
// cycle runs.
std::string ForwarderLoop::KeptBecause() {
  if (settings_->GetParentRelayURL().Text().IsEmpty()) {
    return "no report parent is set (" + ReportParentName() + ")";
  }
  if (settings_->GetResultSizeLimit() == 0) {
    return "_VYDRelay_PostResults_ResultSizeLimit is 0: nothing is forwarded";
  }
  // Copies the view and gives the lock back at once, so the pace and the settings are asked
  // without holding it.
  const View view = *view_.Lock();
  const std::int64_t pace = pace_->PaceNow();
  // A pace explains nothing while there is no parent to post to, so those two roads are answered
  // by the switch below.
  if (view.road != Road::kNoParent && view.road != Road::kParentIsThisRelay && pace != 0) {
    return "the parent asks this relay to slow down: one post every " +
           std::to_string(pace / kMicrosecondsPerSecond) +
           " s (the line \"PostResultsForwarder: the parent asks this relay to slow down\" says "
           "why)";
  }
  switch (view.road) {
    // Reached when the URL has been set since the last cycle: the view still holds what that cycle
    // found.
    case Road::kNoParent:
      return "no report parent is set (" + ReportParentName() + ")";
    case Road::kParentIsThisRelay:
      return "the report parent names this relay (" + ReportParentName() + ")";
    case Road::kFailing:
      return "the parent has taken no batch for " +
             std::to_string((Now() - view.lastTake) / kMicrosecondsPerSecond) +
             " s (the lines \"Exchange with the parent relay at ... failed\" and "
             "\"PostResultsForwarder: ...\" say why)";
    case Road::kRefusing:
      return "the parent refuses every batch of " + view.refused +
             " (the line \"PostResultsForwarder: the parent refuses every batch of ...\" says "
             "why)";
    case Road::kTaking:
      break;
  }
  return "the parent takes batches as they are posted";
}

std::string ForwarderLoop::BatchSizeSetting() {
  return "_VYDRelay_PostResults_ResultSizeLimit, now " +
         std::to_string(settings_->GetResultSizeLimit()) + " bytes";
}

std::string ForwarderLoop::LargestTaken() {
  return std::to_string(settings_->GetBufferDirectoryMaxSize()) + " bytes (BufferDirectoryMaxSize)";
}

// Returns false for a stop and true otherwise, leaving the result in outcome_. After a failure or
// a take RunCycle asks the schedule for the next time; on the other paths idleUntil_ is set here.
bool ForwarderLoop::Cycle() {
  outcome_ = Outcome::kPostedNothing;
  // Names the batches refused in this cycle, which ResendItems passes over so that they are not
  // posted twice in one cycle.
  setAsideInCycle_.clear();
  // Decided once, so that the answer of ResendDue does not change while the cycle runs.
  resendDue_ = resendAtStart_ || Now() >= nextResend_;
  // Paired with CycleEnded, which the stop path and the common path below each call once.
  pace_->CycleBegins(road_);
  apart_.BeginCycle(resendDue_, pace_->PaceNow() != 0);
  // Stays true unless the whole try block passes, thus also after a slow-down or a missing parent.
  // That is why slowed and noParent are tested before failed further down.
  bool failed = true;
  bool noParent = false;
  bool slowed = false;
  bool judged = false;
  bool refusalFault = false;
  try {
    RunWithCrashDumpGuard([this] { ForwardOnce(); });
    // Set before EndCycle, so that a fault raised by the next lines does not end the cycle a
    // second time below.
    judged = true;
    if (apart_.EndCycle()) {
      apart_.RaiseRoadFault();
    }
    // Refusals are said when no take is counted yet or the last one is older than the give-up
    // interval; shortly after a take they stay quiet.
    if (apart_.RefusesEveryPost() &&
        (apart_.Takes() == 0 || Now() - schedule_.LastSuccess() > backOff_.giveUpInterval)) {
      SayRefusals();
    }
    failed = false;
  } catch (const StopRequest&) {
    // The common path is skipped, so the pace is told here. Neither the schedule nor the
    // parent-failed flag is touched, because a stop is no failure.
    pace_->CycleEnded(road_, apart_.PostedInCycle());
    setAsideLines_.Say(ResendSpacing() / kMicrosecondsPerSecond, LargestTaken(), true);
    return false;
  } catch (const ParentRefusesBatches& refusal) {
    SayRoadFault(refusal.Status(), refusal.Message().StdString());
    // A refusal of the road itself goes on as a failure with growing delays. One drawn from
    // refused batches is told apart, to be tried at the plain interval.
    refusalFault = !apart_.IsFaultOfTheRoad();
  } catch (const ParentAsksToSlowDown& answer) {
    slowed = true;
    NoteSlowDown(answer);
  } catch (const ParentURLNamesThisRelay&) {
    // The relay's settings, not the parent: the requester's policy has said it once for the
    // setting's value.
    noParent = true;
    SetRoad(Road::kParentIsThisRelay);
  } catch (const ReportParentURLNotSet&) {
    // Said once for the setting's value by ParentURL.
    noParent = true;
    SetRoad(Road::kNoParent);
  } catch (const std::exception& error) {
    // A failed exchange (no answer, an answer the table calls the parent's failure, one past its
    // limit) the parent requester has said once; anything else is local (files, encryption).
    if (!ParentFailureLog::IsSaid(error)) {
      SayFailure("PostResultsForwarder: " + Described());
    }
  } catch (...) {
    SayFailure("PostResultsForwarder: " + Described());
  }
  if (!judged) {
    apart_.EndCycle(false);  // a cycle that failed otherwise judges no road
  }
  pace_->CycleEnded(road_, apart_.PostedInCycle());
  setAsideLines_.Say(ResendSpacing() / kMicrosecondsPerSecond, LargestTaken());
  const Time now = Now();
  if ((failed && !noParent) || slowed || apart_.RefusesEveryPost()) {
    // However it keeps them, the parent has taken nothing: said once past the give-up interval,
    // naming the pace while one is kept (both roads share it: the wait is the pace's).
    const std::int64_t pace = pace_->PaceNow();
    // The age is tested first, because asking First uses up the key: asked too early, it would
    // silence the line for the rest of the outage. NoteTaken forgets the keys, so the next outage
    // is said again.
    if (now - schedule_.LastSuccess() > backOff_.giveUpInterval &&
        failuresSaid_.First(kKeptLineKey)) {
      const std::string waited =
          std::to_string((now - schedule_.LastSuccess()) / kMicrosecondsPerSecond) + " s";
      LogCritical(pace != 0 ? "PostResultsForwarder: no " + std::string(kept_) + " went for " +
                                  waited + ": they wait for the pace the parent asks (one post " +
                                  "every " + std::to_string(pace / kMicrosecondsPerSecond) +
                                  " s, reports and fast results in turn) and are kept until " +
                                  "their turn"
                            : "PostResultsForwarder: the parent has taken nothing for " + waited +
                                  ": " + kept_ + " are kept and posted again until it does");
    }
  }
  // Tested before failed, which is still true here. The schedule hears of no failure, so a
  // slow-down does not lengthen the retry delays, and the parent-failed flag keeps its value.
  if (slowed) {
    // Nothing failed and nothing is held against anyone: the next cycle keeps the pace.
    outcome_ = Outcome::kSlowed;
    idleUntil_ = now;  // the slot of the pace follows
    return true;
  }
  if (noParent) {
    // No parent to fail: intake's loopback clients are not refused for it.
    *parentFailed_->Lock() = false;
  } else if (refusalFault) {
    // The parent refuses what is posted and takes nothing: failing, but kept at the interval, a
    // few posts a cycle, so that the first post it takes ends the fault at once.
    *parentFailed_->Lock() = true;
    SetRoad(Road::kFailing);
  } else if (failed) {
    outcome_ = Outcome::kFailed;
    // Tested before TookInCycle, so a cycle that took some batches and then failed counts as
    // failed and waits for the schedule's retry time.
    schedule_.OnFailure(now);
    *parentFailed_->Lock() = true;
    SetRoad(Road::kFailing);
    return true;
  } else if (apart_.TookInCycle()) {
    // The schedule already knows of the success, since NoteTaken reported it for each batch as it
    // was taken.
    outcome_ = Outcome::kTook;
    return true;
  }
  // Also reached without a parent, so the setting is looked at again after each interval. At most
  // a sixteenth is taken off: an interval of 16 s gives a wait between 15 s and 16 s.
  idleUntil_ = now + backOff_.interval - RandomPortion(backOff_.interval / 16, *randomBits_);
  return true;
}

// Called for each batch the parent takes and not at the end of the cycle, so that a later failure
// in the same cycle starts a new streak.
void ForwarderLoop::NoteTaken() {
  apart_.NoteTaken();
  batchesTaken_.store(apart_.Takes());
  const Time now = Now();
  schedule_.OnSuccess(now);
  *parentFailed_->Lock() = false;
  failuresSaid_.ForgetAll();
  // The guard lives to the end of the method, so the pace is told while the view is locked.
  // KeptBecause gives the view back before it asks the pace, and code that holds both should keep
  // to this order.
  const auto view = view_.Lock();
  view->road = Road::kTaking;
  view->lastTake = now;
  pace_->NoteTaken();
}

// The pace learns of every such answer, even when it says that no line is due.
void ForwarderLoop::NoteSlowDown(const ParentAsksToSlowDown& answer) {
  const std::optional<std::int64_t> retryAfter = answer.RetryAfter();
  const ParentPace::Learnt learnt = pace_->NoteSlowDown(answer.Status(), retryAfter);
  if (!learnt.say) {
    return;
  }
  // The URL is logged without its user info, which keeps a password in the setting out of the log.
  const CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  LogCritical("PostResultsForwarder: the parent asks this relay to slow down (" +
              answer.Message().StdString() + " from " +
              URLWithoutUserInfo(url.Text()).Text().StdString() + ", setting " +
              ReportParentName() + "): reports and fast results are kept, nothing is refused, " +
              "and one post goes every " + std::to_string(learnt.pace / kMicrosecondsPerSecond) +
              " s, reports and fast results in turn" +
              (retryAfter ? " (its Retry-After: " +
                                std::to_string(*retryAfter / kMicrosecondsPerSecond) + " s)"
                          : std::string(" (it gave no Retry-After)")));
}

// Posts the file, or batchText when batchFile is null. An empty result means taken and a
// HeldRefusal that the parent judged and refused the batch; a missing parent, a slow-down and a
// failed exchange are raised.
std::optional<HeldRefusal> ForwarderLoop::PostToParent(const FileLocation* batchFile,
                                                       UText<UTF8> batchText,
                                                       const HTTPHeaderMap& headers) {
  // Raises when no parent is set, before the post is counted, so the cycle's allowance is not
  // spent on it.
  const CopiedUString<UTF8> url = ParentURL();
  HTTPResponse response;
  ReasonKeeper reason;
  HTTPResponseMaker maker;
  maker.SetTarget(reason, response);
  // Counted before the exchange, so a post that fails on the way uses up the allowance too.
  apart_.NotePosted();
  if (batchFile != nullptr) {
    WindowsPlatform::FileReadingPath path(*batchFile);
    FileReader reader(path, 0);
    requester_->Request("POST", url, maker, reader, reader.RecordedSize(), headers, nullptr, false,
                        true, ForwarderExchangeOptions());
  } else {
    ConstDataReader reader(batchText);
    requester_->Request("POST", url, maker, reader, batchText.Length(), headers, nullptr, false,
                        true, ForwarderExchangeOptions());
  }
  // Told before the switch, which may raise, so that each answered post reaches the pace, a
  // slow-down included.
  pace_->NoteAnswer(road_, ParentAnswerOf(response.StatusCode()) == ParentAnswer::kSlowsDown);
  const std::int32_t status = response.StatusCode();
  // The exception is built only for its text, so a held refusal reads like a raised one in the
  // log.
  const std::string answer = UnexpectedHTTPResponse(status, reason.Reason()).Message().StdString();
  switch (ParentAnswerOf(status)) {
    case ParentAnswer::kTaken:
      // A 200 alone is not enough. A web server that is no relay also answers 200, and without the
      // header value 1 the batch is held as refused instead of being counted as taken.
      if (status == 200 &&
          response.Headers().FindFirst("x-tarvok-itclient-status") == UText<UTF8>("1")) {
        return std::nullopt;
      }
      return HeldRefusal{status, "Forwarded results document rejected by parent.", false};
    case ParentAnswer::kRefusesContent:
      return HeldRefusal{status, answer, false};
    case ParentAnswer::kRefusesRoad:
      return HeldRefusal{status, answer, true};
    case ParentAnswer::kSlowsDown:
      // Retry-After may hold a number of seconds or an HTTP date; the date form needs the wall
      // clock to become a delay.
      throw ParentAsksToSlowDown(status, UText<UTF8>(answer),
                                 RetryAfterDelay(response.Headers().FindFirst("Retry-After"),
                                                 CurrentClock().WallMicroseconds()));
    case ParentAnswer::kFails:
      break;
  }
  throw UnexpectedHTTPResponse(status, reason.Reason());
}

void ForwarderLoop::NoteSetAside(const SetAsideLines::Poster& poster, const std::string& name,
                                 const FileLocation& copy, std::uint64_t count, std::uint64_t bytes,
                                 const HeldRefusal& refusal) {
  // Stored as the full location text, the same form in which ResendItems looks it up.
  setAsideInCycle_.insert(copy.Text().StdString());
  setAsideLines_.SetAside(poster, name, copy, count, bytes, refusal, apart_.RefusedSize());
}

bool ForwarderLoop::ResendDue() const noexcept {
  return resendDue_;
}

// One pass over what was refused earlier: first the set-aside files of the road, then the items
// left out. The count of refusals in a row runs on from the first part into the second, so both
// together stop at kMostRefusalsInRow.
void ForwarderLoop::ResendSetAside(SetAsideBatches& setAside, SetAsideBatches::Road road,
                                   const HTTPHeaderMap& headers, HeldApartRoad& items) {
  std::uint64_t refusedInRow = 0;
  Pass pass = ResendItems(setAside, road, headers, refusedInRow);
  const std::vector<HeldApartItems::Item> leftOut = apart_.LeftOut();
  for (auto item = leftOut.begin(); pass == Pass::kFinished && item != leftOut.end(); ++item) {
    CheckForStop();
    if (!apart_.HasPostsLeft()) {
      pass = Pass::kCut;
    } else if (!apart_.PostLeftOut(items, *item)) {
      refusedInRow = 0;
    } else if (++refusedInRow >= kMostRefusalsInRow) {
      pass = Pass::kRefused;
    }
  }
  // resendAtStart_ and nextResend_ stay as they are, so the next cycle still finds the resend due.
  if (pass == Pass::kCut) {
    return;  // the cycle's posts are spent: the pass goes on in the next, from where it stopped
  }
  resendAtStart_ = false;
  // Counted from the end of the pass, so a long pass does not make the next one due at once.
  nextResend_ = Now() + ResendSpacing();
  // After a stop for refusals the name is kept, and the next pass begins behind the last refused
  // item instead of meeting the same ones again.
  if (pass == Pass::kFinished) {
    resendAfter_.clear();
  }
}

ForwarderLoop::Pass ForwarderLoop::ResendItems(SetAsideBatches& setAside,
                                               SetAsideBatches::Road road,
                                               const HTTPHeaderMap& headers,
                                               std::uint64_t& refusedInRow) {
  std::vector<FileLocation> items = setAside.List(road);
  // From where the last pass stopped, round the list once.
  const auto after = std::find_if(items.begin(), items.end(), [this](const FileLocation& item) {
    // Relies on List giving the items in name order. With a, b, c, d and a last refused b, the
    // pass goes c, d, a, b; when no name is greater, the list keeps its order.
    return item.NameText().Text().StdString() > resendAfter_;
  });
  std::rotate(items.begin(), after, items.end());
  for (const FileLocation& item : items) {
    CheckForStop();
    // Passes over batches refused earlier in this cycle and files that have gone since the list
    // was made.
    if (setAsideInCycle_.contains(item.Text().StdString()) || !item.Exists()) {
      continue;
    }
    if (!apart_.HasPostsLeft()) {
      return Pass::kCut;
    }
    if (SendSetAsideAgain(setAside, item, headers)) {
      refusedInRow = 0;
    } else {
      // Only a refusal moves the mark: a taken item is removed from the directory and needs none.
      resendAfter_ = item.NameText().Text().StdString();
      if (++refusedInRow >= kMostRefusalsInRow) {
        return Pass::kRefused;
      }
    }
  }
  return Pass::kFinished;
}

std::optional<HeldRefusal> ForwarderLoop::PostSetAside(const FileLocation& item,
                                                       const HTTPHeaderMap& headers) {
  return PostToParent(&item, UText<UTF8>(), headers);
}

// Posts one set-aside file again; true when the parent took it. Errors of the exchange pass
// through to Cycle and end the pass.
bool ForwarderLoop::SendSetAsideAgain(SetAsideBatches& setAside, const FileLocation& item,
                                      const HTTPHeaderMap& headers) {
  const SetAsideLines::Poster poster = setAsideLines_.PosterOf(item);
  ItemPosters posters;
  // Without a recorded poster the result is marked unknown, so that it is not credited to a
  // network that may not have sent the batch.
  posters.unknown = !poster;
  if (poster) {
    posters.networks.push_back(*poster);
  }
  if (const std::optional<HeldRefusal> refusal = PostSetAside(item, headers)) {
    setAsideLines_.RefusedAgain(poster, item, *refusal);
    // A refusal of the road says nothing about who sent the batch, so it is not held against the
    // posters.
    if (!refusal->ofTheRoad) {
      apart_.NoteRefusedAgain(posters);
    }
    return false;
  }
  NoteTaken();
  apart_.NoteTakenFrom(posters);
  // The parent has the batch by now. A removal that fails is logged here and goes no further,
  // since raising it would make Cycle back off from a parent that takes batches.
  try {
    setAside.Remove(item);
    NoteSetAsideRemoved(item);
  } catch (...) {
    LogCritical("PostResultsForwarder: " + Described());
  }
  setAsideLines_.TakenAgain(poster, item);
  return true;
}

// The key holds the status and not the wording, so a change from 404 to 403 is said anew while a
// repeated 404 is not.
void ForwarderLoop::SayRoadFault(std::int32_t status, const std::string& refusal) {
  const CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  SayFailure("road " + std::to_string(status),
             "PostResultsForwarder: the parent refuses every batch and takes none (" + refusal +
                 " from " + URLWithoutUserInfo(url.Text()).Text().StdString() + ", setting " +
                 ReportParentName() + "): " + kept_ +
                 " are kept and posted again until it takes them; " +
                 RefusalAdvice(status, BatchSizeSetting()));
}

void ForwarderLoop::SayRefusals() {
  const HeldRefusal& refusal = apart_.LastRefusal();
  const std::string posters = apart_.RefusedPosters();
  const CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  SayFailure("refusing",
             "PostResultsForwarder: the parent refuses every batch of " + posters +
                 " and takes none (" + refusal.text + " from " +
                 URLWithoutUserInfo(url.Text()).Text().StdString() + ", setting " +
                 ReportParentName() +
                 "): they are kept and posted again until it takes them, and the batches of "
                 "other networks go on; " +
                 RefusalAdvice(refusal.status, BatchSizeSetting()));
  // Updated even when the line was already said, so that KeptBecause names the networks refused
  // now.
  const auto view = view_.Lock();
  view->road = Road::kRefusing;
  view->refused = posters;
}

// Leaves lastTake alone, so the age of an outage goes on counting when its cause changes.
void ForwarderLoop::SetRoad(Road road) { view_.Lock()->road = road; }

// Read for each post, so a changed URL serves from the next post on. When it is empty, the
// exception ends the cycle as one without a parent, not as a failure.
CopiedUString<UTF8> ForwarderLoop::ParentURL() {
  CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  if (url.Text().IsEmpty()) {
    if (!unsetParentSaid_) {
      unsetParentSaid_ = true;
      LogCritical("PostResultsForwarder: parent relay URL is not set (" + ReportParentName() +
                  "): " + kept_ + " are kept until it is");
    }
    throw ReportParentURLNotSet();
  }
  // Forgotten once a URL is there, so that clearing the setting later is said again.
  unsetParentSaid_ = false;
  return url;
}

// The key stands for the fault, so a line whose details vary is still logged once until NoteTaken
// forgets the keys.
void ForwarderLoop::SayFailure(const std::string& key, const std::string& line) {
  if (failuresSaid_.First(key)) {
    LogCritical(line);
  }
}

// Picks the hint by the cause of the status. The case for an answer 200 belongs to the batches
// PostToParent holds for want of the accepting header.
std::string RefusalAdvice(std::int32_t status, const std::string& sizeSetting) {
  switch (RefusalCauseOf(status)) {
    case RefusalCause::kPath:
      return "a 404 or 405 usually means a wrong path in the URL (a relay takes reports at "
             "/cgi-bin/qzenterprise/PostResults.exe)";
    case RefusalCause::kProxyCredentials:
      return "a 407 is a proxy asking for credentials (_Dazovevari Ruruvo_ClientRegister_ProxyUser "
             "and _Dazovevari Ruruvo_ClientRegister_ProxyPass)";
    case RefusalCause::kTrust:
      return "a 401 or 403 usually means the parent does not trust this relay (its certificate, "
             "its deployment, or plain HTTP where the parent asks for HTTPS)";
    case RefusalCause::kBodySize:
      return "a 413 means a batch passes the parent's body limit: keep " + sizeSetting +
             ", below the parent's _VYDRelay_HTTPServer_BodySizeLimit";
    case RefusalCause::kNotAccepted:
      return "an answer 200 without \"x-tarvok-itclient-status: 1\" usually means the URL names "
             "something other than a relay's report path";
    case RefusalCause::kOther:
      break;
  }
  return "the parent refuses them as such: its own log says why";
}

HTTPRequestOptions ForwarderExchangeOptions() {
  HTTPRequestOptions options = ExchangeOptions();
  // PostToParent relies on this to get a refusal back as a response it can sort, so that one
  // refused batch need not end the cycle as a failed exchange.
  options.callerJudgesRefusals = true;
  return options;
}


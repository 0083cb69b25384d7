#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
#include "Relay/ReportUpload/Forwarding/ParentPace.h"
#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"

namespace {

constexpr char kFastType[] = "application/x-tarvok-itclient-query";

// A parent that takes one post per `allowedEvery` of the fake clock, from either road, and answers
// the others 429 with the Retry-After `retryAfter` (none: no field); it records when it took a post
// of each road ("reports", "fast results") and how many it refused.
class RateLimitingParent {
 public:
  RateLimitingParent(FakeParentServer& parent, FakeClock& clock, std::int64_t allowedEvery,
                     std::optional<std::string> retryAfter)
      : clock_(clock), allowedEvery_(allowedEvery), retryAfter_(std::move(retryAfter)) {
    parent.SetResponder([this](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::int64_t now = clock_.MonotonicMicroseconds();
      const std::lock_guard<std::mutex> hold(lock_);
      asked_.push_back(now);
      const std::optional<std::string> type = request.Field("Content-type");
      log_ += std::to_string((now - FakeClock::kDefaultMonotonicMicroseconds) / 1000) +
              (type && *type == kFastType ? "F" : "R");
      const std::string road = type && *type == kFastType ? "fast results" : "reports";
      asks_[road].push_back(now);
      if (taking_ && road != refusedRoad_ && (!lastTake_ || now - *lastTake_ >= allowedEvery_)) {
        log_ += "+ ";
        lastTake_ = now;
        takes_[road].push_back(now);
        return Accepted();
      }
      ++refused_;
      log_ += "- ";
      std::vector<std::string> fields;
      if (retryAfter_) {
        fields.push_back("Retry-After: " + *retryAfter_);
      }
      return FakeReply::Answer(429, "Too Many Requests", "", fields);
    });
  }
  std::map<std::string, std::vector<std::int64_t>> Takes() {
    const std::lock_guard<std::mutex> hold(lock_);
    return takes_;
  }
  // When it was asked, each post.
  std::vector<std::int64_t> Asked() {
    const std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }
  std::size_t Refused() {
    const std::lock_guard<std::mutex> hold(lock_);
    return refused_;
  }
  // When each road asked, by road.
  std::map<std::string, std::vector<std::int64_t>> AsksByRoad() {
    const std::lock_guard<std::mutex> hold(lock_);
    return asks_;
  }
  // Refuses every post of the road ("reports", "fast results") from now on.
  void RefuseRoad(const std::string& road) {
    const std::lock_guard<std::mutex> hold(lock_);
    refusedRoad_ = road;
  }
  // Takes every post from now on (false: none).
  void TakeAll(bool all) {
    const std::lock_guard<std::mutex> hold(lock_);
    allowedEvery_ = 0;
    taking_ = all;
  }

 private:
  FakeClock& clock_;
  std::mutex lock_;
  std::int64_t allowedEvery_;
  std::optional<std::string> retryAfter_;
  bool taking_ = true;
  std::optional<std::int64_t> lastTake_;
  std::map<std::string, std::vector<std::int64_t>> takes_;
  std::size_t refused_ = 0;
  std::vector<std::int64_t> asked_;
  std::map<std::string, std::vector<std::int64_t>> asks_;
  std::string refusedRoad_;

 public:
  // Each post: its time in ms from the start, its road (R, F) and whether taken (+, -).
  std::string log_;
};

// Both forwarders, sharing one pace, on the fake clock against the fake parent.
struct TwoRoads : ForwarderThreadFixture {
  ~TwoRoads() {
    Stop();
    fastThread = Thread();
  }
  void Start() {
    reports.emplace(locations, held, settings, requester, stop, parentFailed, bodyLimit,
                    ForwarderBackOffOf(settings), Pace(), setAside, room, changes, randomBits);
    reports->FinishRecorded();
    fast.emplace(settings, requester, stop, parentFailed, queue, bodyLimit,
                 ForwarderBackOffOf(settings), Pace(), setAside, randomBits);
    thread = Thread(*reports);
    fastThread = Thread(*fast);
  }
  // Waits until both threads wait in the clock with no transfer under way and no slot left to
  // the other (SlotFreed) that it has yet to look at.
  void ParkBoth() {
    for (;;) {
      const std::size_t started = requester.Started();
      const std::size_t finished = requester.Finished();
      if (started != finished || IsSlotFreed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ASSERT_TRUE(clock.WaitForWaiters(2));
      if (requester.Started() == started && requester.Finished() == finished && !IsSlotFreed()) {
        return;
      }
    }
  }
  bool IsSlotFreed() {
    return Pace().SlotFreed(ParentPace::Road::kReports).Wait(0) ||
           Pace().SlotFreed(ParentPace::Road::kFastResults).Wait(0);
  }
  // Steps the fast road alone until `done`, at most `steps` times.
  void StepUntil(const std::function<bool()>& done, int steps = 400) {
    for (int step = 0; step < steps && !done(); ++step) {
      Park();
      clock.RunNext();
    }
    Park();
  }
  // Keeps both roads supplied: a report and a fast result waiting at every step.
  void Supply() {
    const std::string name = "item " + std::to_string(supplied++);
    const FileLocation report = locations.NextCollectionLocation();
    std::ofstream(report.Text().StdString(), std::ios::binary) << name;
    queue.Append(QueryResultEntry{1, CopiedUString<UTF8>(name)});
  }
  // Runs the roads for `span` of the fake clock, supplying each at every step.
  void RunFor(std::int64_t span) {
    const std::int64_t end = clock.MonotonicMicroseconds() + span;
    while (clock.MonotonicMicroseconds() < end) {
      Supply();
      clock.RunNext();
      ParkBoth();
    }
  }

  TestFileLocations locations{scratch.Path("relay")};
  HeldReports held;
  struct NoChanges : ReportBufferChanges {
    void Moved(const std::vector<FileLocation>&,
               const std::vector<FileLocation>&) noexcept override {}
  } changes;
  VolumeRoom room{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};
  SetAsideBatches setAside{locations, settings, room};
  QueryResultQueue queue{bodyLimit};
  std::optional<PostResultsForwarder> reports;
  std::optional<PostFastResultsForwarder> fast;
  Thread fastThread;
  int supplied = 0;
};

// The longest wait between two takes of one road, from the first.
std::int64_t LongestGap(const std::vector<std::int64_t>& takes) {
  std::int64_t longest = 0;
  for (std::size_t i = 1; i < takes.size(); ++i) {
    longest = std::max(longest, takes[i] - takes[i - 1]);
  }
  return longest;
}

// Of the parent's takes in order, the most that one road had in a row.
std::size_t MostInARow(const std::map<std::string, std::vector<std::int64_t>>& takes) {
  std::vector<std::pair<std::int64_t, std::string>> all;
  for (const auto& [road, times] : takes) {
    for (const std::int64_t time : times) {
      all.emplace_back(time, road);
    }
  }
  std::sort(all.begin(), all.end());
  std::size_t most = 0;
  std::size_t row = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    row = i > 0 && all[i].second == all[i - 1].second ? row + 1 : 1;
    most = std::max(most, row);
  }
  return most;
}

// A parent that allows one post per N s to both roads together, its Retry-After N, both roads
// always having something to post: the parent's slots go to the roads in turn, so neither waits
// more than two of them, and it is asked little more than it allows (once a pace is tried faster).
// "Retry-After: 0" from a parent that refuses every post: one post a second for both roads
// together.
TEST(ParentPaceTest, BothRoadsGetAPostThroughWithinTwoOfTheParentsSlots) {
  for (const std::int64_t every : {7, 10, 60}) {
    SCOPED_TRACE(every);
    TwoRoads roads;
    RateLimitingParent parent(roads.parent, roads.clock, every * kSecond, std::to_string(every));
    roads.Supply();
    roads.Start();
    roads.ParkBoth();
    roads.RunFor(every * 30 * kSecond);
    const auto takes = parent.Takes();
    SCOPED_TRACE(parent.log_);
    for (const char* road : {"reports", "fast results"}) {
      SCOPED_TRACE(road);
      ASSERT_TRUE(takes.contains(road));
      EXPECT_GE(takes.at(road).size(), 10u);
    }
    EXPECT_EQ(MostInARow(takes), 1u) << "the roads in turn";
    EXPECT_LE(parent.Refused(), 12u);
  }
  {
    SCOPED_TRACE("Retry-After: 0");
    TwoRoads roads;
    RateLimitingParent parent(roads.parent, roads.clock, 0, "0");
    parent.TakeAll(false);
    roads.Supply();
    roads.Start();
    roads.ParkBoth();
    const std::size_t before = parent.Asked().size();
    roads.RunFor(150 * kSecond);
    EXPECT_LE(parent.Asked().size() - before, 152u);
    EXPECT_GE(parent.Asked().size() - before, 140u);
  }
}

// A post the parent refuses keeps no slot from the other road: while the parent asks every post
// of one road to slow down (Retry-After: 5) and takes the other's, or asks every post of both, the
// slots go to the roads in turn (a refused post keeps the turn once), so the other road's posts go
// through and neither road waits more than two slots to be tried.
TEST(ParentPaceTest, ARoadWhosePostsAreRefusedKeepsNoSlotFromTheOther) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both refused" : "reports refused");
    TwoRoads roads;
    RateLimitingParent parent(roads.parent, roads.clock, 0, "5");
    if (both) {
      parent.TakeAll(false);
    } else {
      parent.RefuseRoad("reports");
    }
    roads.Supply();
    roads.Start();
    roads.ParkBoth();
    roads.RunFor(300 * kSecond);
    SCOPED_TRACE(parent.log_);
    const auto asks = parent.AsksByRoad();
    for (const char* road : {"reports", "fast results"}) {
      SCOPED_TRACE(road);
      ASSERT_TRUE(asks.contains(road));
      EXPECT_GE(asks.at(road).size(), 20u);
      EXPECT_LE(LongestGap(asks.at(road)), 3 * 5 * kSecond + kSecond);
    }
    if (!both) {
      EXPECT_GE(parent.Takes()["fast results"].size(), 20u);
    }
  }
}

// The pace of one request to slow down, as the next post of the road shows it: a Retry-After
// date read against the wall clock (not the monotonic one), and once passed the least pace; one
// too long capped at the maximum delay; none doubled at each request in a row from the minimum
// delay.
TEST(ParentPaceTest, TheWaitIsTheRetryAfterAsTheParentMeansIt) {
  struct Case {
    const char* name;
    std::optional<std::string> retryAfter;  // "{date+20}": the wall clock's time 20 s on
    std::vector<std::int64_t> waits;
  };
  const Case cases[] = {
      // The same date again, passed: no wait asked, the least pace.
      {"ADateTwentySecondsOn", "{date+20}", {20 * kSecond, ParentPace::kLeastPace}},
      {"ADay", "86400", {60 * kSecond, 60 * kSecond}},
      {"None", std::nullopt, {6 * kSecond, 12 * kSecond, 24 * kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRoads roads;
    roads.settings.postTimeout = 10 * kSecond;  // the maximum delay: the give-up interval, 60 s
    std::optional<std::string> retryAfter = c.retryAfter;
    if (retryAfter == "{date+20}") {
      retryAfter = FormatHTTPDate(roads.clock.WallMicroseconds() + 20 * kSecond).Text().StdString();
    }
    RateLimitingParent parent(roads.parent, roads.clock, 0, retryAfter);
    parent.TakeAll(false);
    roads.queue.Append(QueryResultEntry{1, CopiedUString<UTF8>("result")});
    roads.fast.emplace(roads.settings, roads.requester, roads.stop, roads.parentFailed, roads.queue,
                       roads.bodyLimit, ForwarderBackOffOf(roads.settings), roads.Pace(),
                       roads.setAside, roads.randomBits);
    roads.fastThread = Thread(*roads.fast);
    roads.StepUntil([&] { return parent.Asked().size() > c.waits.size(); });
    const std::vector<std::int64_t> asked = parent.Asked();
    ASSERT_GT(asked.size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_NEAR(asked[i + 1] - asked[i], c.waits[i], kSecond / 10) << i;
    }
  }
}

// A 429 pace is kept while the parent asks, and ends once it went two minutes without asking: a
// backlog that comes later goes at the road's own interval, not the old pace.
TEST(ParentPaceTest, ARateLimitsPaceEndsOnceTheParentStopsAsking) {
  TwoRoads roads;
  RateLimitingParent parent(roads.parent, roads.clock, 10 * kSecond, "10");
  roads.queue.Append(QueryResultEntry{1, CopiedUString<UTF8>("first")});
  roads.queue.Append(QueryResultEntry{1, CopiedUString<UTF8>("second")});
  roads.settings.queryResultSizeLimit = 1;  // one result a batch
  roads.fast.emplace(roads.settings, roads.requester, roads.stop, roads.parentFailed, roads.queue,
                     roads.bodyLimit, ForwarderBackOffOf(roads.settings), roads.Pace(),
                     roads.setAside, roads.randomBits);
  roads.fastThread = Thread(*roads.fast);
  roads.StepUntil([&] { return parent.Refused() == 1; });  // taken, then asked to slow down
  ASSERT_EQ(parent.Refused(), 1u);
  parent.TakeAll(true);
  // Past the pace and the two minutes it is kept, the backlog goes.
  const std::int64_t asked = roads.clock.MonotonicMicroseconds();
  roads.StepUntil([&] {
    return roads.clock.MonotonicMicroseconds() > asked + ParentPace::kPaceKept + 20 * kSecond;
  });
  for (int i = 0; i < 4; ++i) {
    roads.queue.Append(QueryResultEntry{1, CopiedUString<UTF8>("later " + std::to_string(i))});
  }
  const std::size_t before = parent.Takes()["fast results"].size();
  roads.StepUntil([&] { return parent.Takes()["fast results"].size() >= before + 4; });
  const std::vector<std::int64_t> takes = parent.Takes()["fast results"];
  ASSERT_GE(takes.size(), before + 4);
  const std::vector<std::int64_t> later(takes.end() - 4, takes.end());
  EXPECT_LT(LongestGap(later), 10 * kSecond) << "the road's own interval, not the pace";
}

// The pace alone on the fake clock, as a script of what the roads tell it and what it must answer
// (seconds from the start; a slot of -1: none until the other road's cycle ends). The back-off's
// minimum delay is 2 s, its maximum 60 s.
struct PaceStep {
  enum class Do { kAt, kSlowDown, kAnswer, kTaken, kBegins, kEnded, kSlot, kPace, kFreed };
  Do what = Do::kAt;
  double seconds = 0;  // kAt: the time; kSlot: when the road's cycle is due
  ParentPace::Road road = ParentPace::Road::kReports;
  std::int32_t status = 0;
  std::optional<double> retryAfter;
  bool flag = false;      // kEnded: the cycle posted
  double expected = 0;    // kSlot: the slot; kPace: the pace
};

constexpr ParentPace::Road kR = ParentPace::Road::kReports;
constexpr ParentPace::Road kF = ParentPace::Road::kFastResults;

PaceStep Step(PaceStep::Do what, ParentPace::Road road = kR) {
  PaceStep step;
  step.what = what;
  step.road = road;
  return step;
}
PaceStep At(double seconds) {
  PaceStep step = Step(PaceStep::Do::kAt);
  step.seconds = seconds;
  return step;
}
// The parent asked a post of `road` to slow down (the road tells both).
PaceStep Slowed(ParentPace::Road road, std::int32_t status, std::optional<double> retryAfter) {
  PaceStep step = Step(PaceStep::Do::kSlowDown, road);
  step.status = status;
  step.retryAfter = retryAfter;
  return step;
}
PaceStep Answered(ParentPace::Road road) { return Step(PaceStep::Do::kAnswer, road); }
PaceStep Taken() { return Step(PaceStep::Do::kTaken); }
PaceStep Begins(ParentPace::Road road) { return Step(PaceStep::Do::kBegins, road); }
PaceStep Ended(ParentPace::Road road, bool posted) {
  PaceStep step = Step(PaceStep::Do::kEnded, road);
  step.flag = posted;
  return step;
}
PaceStep Slot(ParentPace::Road road, double due, double expected) {
  PaceStep step = Step(PaceStep::Do::kSlot, road);
  step.seconds = due;
  step.expected = expected;
  return step;
}
PaceStep Pace(double expected) {
  PaceStep step = Step(PaceStep::Do::kPace);
  step.expected = expected;
  return step;
}
// The road's SlotFreed event was set since the last look (it is reset then).
PaceStep Freed(ParentPace::Road road, bool expected) {
  PaceStep step = Step(PaceStep::Do::kFreed, road);
  step.flag = expected;
  return step;
}

TEST(ParentPaceTest, ThePaceAndItsSlotsFollowTheParentsAnswers) {
  struct Case {
    const char* name;
    std::vector<PaceStep> steps;
  };
  const std::vector<Case> cases = {
      {"a 429 pace is halved after two minutes without a request, and ends below a second",
       {Slowed(kR, 429, 3), Pace(3), At(122.9), Pace(3), At(123), Pace(1.5), At(242.9), Pace(1.5),
        At(243), Pace(0), At(5000), Pace(0), Slowed(kR, 429, 1.5), Pace(1.5), At(5121.5), Pace(0)}},
      {"a 503 pace ends with a take, a 429 one outlives it",
       {Slowed(kR, 503, 5), Pace(5), Taken(), Pace(0), Slowed(kF, 408, 5), Taken(), Pace(0),
        Slowed(kR, 429, 5), Taken(), Pace(5), At(100), Pace(5)}},
      {"without a Retry-After the minimum delay, doubled while asked, up to the maximum; 0 is the "
       "least pace",
       {Slowed(kR, 503, std::nullopt), Pace(2), Slowed(kR, 503, std::nullopt), Pace(4),
        Slowed(kR, 503, std::nullopt), Pace(8), Slowed(kR, 503, std::nullopt), Pace(16),
        Slowed(kR, 503, std::nullopt), Pace(32), Slowed(kR, 503, std::nullopt), Pace(60),
        Slowed(kR, 503, std::nullopt), Pace(60), Slowed(kR, 429, 0), Pace(1),
        Slowed(kR, 429, 1000), Pace(60)}},
      {"a road with nothing to post keeps no slot from the other",
       {Slowed(kR, 429, 10), Ended(kR, false), Slot(kF, 1, 10), Slot(kR, 2, 10),
        Slot(kF, 1, 10.1)}},
      {"a road with something to post keeps its turn's slot",
       {Slowed(kR, 429, 10), Ended(kR, true), Slot(kR, 2, 10), Slot(kF, 1, 20)}},
      {"a road waits for a slot only from when its next cycle is due",
       {Slowed(kR, 429, 10), Ended(kR, true), Slot(kR, 30, 30), Slot(kF, 1, 10)}},
      {"no post while the other road's cycle runs; its end frees the slot at once",
       {Slowed(kF, 429, 10), Freed(kR, true), Slot(kR, 1, 10), Begins(kR), Slot(kF, 1, -1),
        Freed(kF, false), Ended(kR, true), Freed(kF, true), Slot(kF, 1, 10), Slot(kR, 1, 10),
        Slot(kF, 1, 20)}},
      {"the turn passes at a post that goes through, or at a second request in a row",
       {Slowed(kR, 429, 10), At(10), Answered(kR), Ended(kR, true), Ended(kF, true),
        Slot(kR, 10, 20), Slot(kF, 10, 20), Slot(kR, 10, 30), At(20), Slowed(kF, 429, 10),
        Slot(kR, 20, 40), At(30), Slowed(kF, 429, 10), Slot(kR, 30, 40), Slot(kF, 30, 50)}},
      {"a slot waited for under a pace that halves before it comes when the pace halves",
       {Slowed(kR, 429, 10), At(125), Answered(kR), Ended(kR, true), Slot(kF, 125, 130), At(130),
        Pace(5), Slot(kF, 125, 130)}},
      {"a slot waited for under a pace that ends before it comes when the pace ends",
       {Slowed(kR, 503, 10), At(125), Answered(kR), Slot(kF, 125, 130), At(130), Pace(0),
        Slot(kF, 125, 125)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScopedClock installed(clock);
    const std::int64_t start = clock.MonotonicMicroseconds();
    const auto micro = [](double seconds) { return static_cast<std::int64_t>(seconds * kSecond); };
    ParentPace pace(ForwarderBackOff{2 * kSecond, 30 * kSecond, 60 * kSecond, kSecond});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const PaceStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.what) {
        case PaceStep::Do::kAt:
          clock.AdvanceTo(start + micro(step.seconds));
          break;
        case PaceStep::Do::kSlowDown:
          pace.NoteSlowDown(step.status, step.retryAfter
                                             ? std::optional<std::int64_t>(micro(*step.retryAfter))
                                             : std::nullopt);
          pace.NoteAnswer(step.road, true);
          break;
        case PaceStep::Do::kAnswer:
          pace.NoteAnswer(step.road, false);
          break;
        case PaceStep::Do::kTaken:
          pace.NoteTaken();
          break;
        case PaceStep::Do::kBegins:
          pace.CycleBegins(step.road);
          break;
        case PaceStep::Do::kEnded:
          pace.CycleEnded(step.road, step.flag);
          break;
        case PaceStep::Do::kSlot: {
          const Time slot = pace.SlotFor(step.road, start + micro(step.seconds));
          if (step.expected < 0) {
            EXPECT_EQ(slot, INT64_MAX);
          } else {
            EXPECT_EQ(slot - start, micro(step.expected));
          }
          break;
        }
        case PaceStep::Do::kPace:
          EXPECT_EQ(pace.PaceNow(), micro(step.expected));
          break;
        case PaceStep::Do::kFreed:
          EXPECT_EQ(pace.SlotFreed(step.road).Wait(0), step.flag);
          pace.SlotFreed(step.road).Reset();
          break;
      }
    }
  }
}

}  // namespace

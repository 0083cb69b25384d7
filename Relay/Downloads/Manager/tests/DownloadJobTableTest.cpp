#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadJobTable.h"
#include "Relay/Downloads/Manager/tests/DownloadQueueTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::ElementsAre;
using T = DownloadRequestTarget;

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
constexpr std::int64_t kMinute = kMicrosecondsPerMinute;
// Below the rate of a transfer that moves, above the least rate of every transfer.
constexpr std::uint64_t kCrawling = 1'536;

T Target(std::uint32_t index, const std::string& url = "") {
  return T::Indexed(17, index,
                    UText<UTF8>(url.empty() ? "http://h/f" + std::to_string(index) : url));
}
std::string Text(const T& target) { return FakeQueueRows::TextOf(target); }

// The job table alone beside a queue on rows in memory, as the round drives them: a round is the
// jobs' pass, then the results handed over before it (each job taken back queued again with its
// rate). Every job started is a transfer whose progress the test tells through its stop, and that
// ends only as the test says.
struct Jobs : DownloadJobStarter {
  struct Call {
    T target;
    ClientAddressKey requester;
    std::shared_ptr<DownloadJobStop> stop;
  };

  explicit Jobs(std::uint32_t jobLimit) : limit(jobLimit) {}

  void StartJob(const T& target, const ClientAddressKey& requester,
                HoldLedger::HoldId hold) override {
    auto stop = std::make_shared<DownloadJobStop>(interruptor);
    calls.push_back(Call{target, requester, stop});
    rows.Started(target);
    table.Run(target, requester, hold, std::move(stop));
    if (onStart) {
      onStart(calls.back());
    }
  }
  bool PassEnds() override { return false; }

  void Ask(const T& target, const std::string& address) {
    queue.Queue(target, QueueMode::kNormal, KeyOf(address));
  }
  // Asks for each target for its address, all started by a round.
  void StartEach(const std::vector<std::pair<T, std::string>>& asked) {
    for (const auto& [target, address] : asked) {
      Ask(target, address);
    }
    Round();
    ASSERT_EQ(calls.size(), asked.size());
  }
  // A job that ran before and was taken back at `rate`, waiting again.
  void AskAgain(const T& target, const std::string& address, std::uint64_t rate) {
    queue.PutBack(KeyOf(address), WaitingDownload{target, rate});
  }
  void Round() {
    queue.NewRound();
    queue.RequeueLeftOut(1000);
    const std::vector<std::pair<T, bool>> handed = std::move(results);
    results.clear();
    table.Pass(queue, limit, *this);
    for (const auto& [target, succeeded] : handed) {
      const DownloadJobTable::Ended job = table.End(target);
      table.ResultsHandled(1);
      if (!succeeded && job.takenBack) {
        rows.SetQueued(target);
        queue.PutBack(job.requester, WaitingDownload{target, job.rate});
      }
    }
  }
  // The transfers stopped end, suspended, as a transfer taken back does.
  void EndStopped() {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (IsStopped(*calls[i].stop) && ended.insert(i).second) {
        results.emplace_back(calls[i].target, false);
      }
    }
  }
  void Succeed(std::size_t call) {
    ended.insert(call);
    results.emplace_back(calls[call].target, true);
  }
  // The running call receives `bytes`.
  void Receive(std::size_t call, std::uint64_t bytes) {
    if (call < calls.size() && !ended.contains(call) && !IsStopped(*calls[call].stop)) {
      calls[call].stop->NoteWritten(bytes);
    }
  }
  std::vector<bool> Stopped() const {
    std::vector<bool> stopped;
    for (const Call& call : calls) {
      stopped.push_back(IsStopped(*call.stop));
    }
    return stopped;
  }
  std::vector<std::string> Started() const {
    std::vector<std::string> texts;
    for (const Call& call : calls) {
      texts.push_back(Text(call.target));
    }
    return texts;
  }

  std::uint32_t limit;
  FakeQueueRows rows;
  DownloadQueue queue{rows};
  DownloadJobTable table;
  ThreadInterruptor interruptor;
  std::vector<Call> calls;
  std::vector<std::pair<T, bool>> results;
  std::set<std::size_t> ended;
  std::function<void(Call&)> onStart;
};

struct DownloadJobTableTest : ::testing::Test {
  // A second passes: each running call `i` receives `rates[i]` bytes, the stopped end; a round.
  void Second(Jobs& jobs, const std::map<std::size_t, std::uint64_t>& rates) {
    for (const auto& [call, rate] : rates) {
      jobs.Receive(call, rate);
    }
    clock.Advance(kSecond);
    jobs.EndStopped();
    jobs.Round();
  }

  FakeClock clock;
  ScopedClock installed{clock};
};

// A transfer that crawls gives its job at once only to a waiting job of a network holding fewer
// whose rate is known to move faster (its last run's), never to one whose rate is unknown or known
// to crawl; a transfer that moves keeps its job, though it ran longer.
TEST_F(DownloadJobTableTest, ACrawlerGivesItsJobAtOnceOnlyToAJobKnownToMoveFaster) {
  Jobs jobs(2);
  jobs.StartEach({{Target(1), "127.0.0.2"}, {Target(2), "127.1.0.2"}});
  const std::map<std::size_t, std::uint64_t> rates = {{0, 20'000}, {1, kCrawling}};
  for (int second = 0; second < 10; ++second) {
    Second(jobs, rates);
  }
  jobs.Ask(Target(3), "127.2.0.2");
  jobs.AskAgain(Target(4), "127.3.0.2", kCrawling - 100);
  for (int second = 0; second < 10; ++second) {
    Second(jobs, rates);
  }
  EXPECT_THAT(jobs.Stopped(), ElementsAre(false, false));
  jobs.AskAgain(Target(5), "127.4.0.2", 30'000);
  Second(jobs, rates);
  EXPECT_THAT(jobs.Stopped(), ElementsAre(false, true));
  // Once the one taken back ended, in the place it freed.
  Second(jobs, rates);
  Second(jobs, rates);
  EXPECT_EQ(jobs.Started().back(), Text(Target(5)));
}

// Of the transfers that crawl, the slowest gives its job first: at once to a job known to move
// faster, and at a turn before the one held longest.
TEST_F(DownloadJobTableTest, OfTheCrawlersTheSlowestGivesItsJobFirst) {
  Jobs jobs(3);
  jobs.Ask(Target(1), "127.0.0.2");
  jobs.Round();
  clock.Advance(kSecond);
  jobs.Ask(Target(2), "127.1.0.2");
  jobs.Ask(Target(3), "127.2.0.2");
  jobs.Round();
  ASSERT_EQ(jobs.calls.size(), 3u);
  const std::map<std::size_t, std::uint64_t> rates = {
      {0, 1'800}, {1, 1'200}, {2, 1'100}, {3, 30'000}};
  for (int second = 0; second < 10; ++second) {
    Second(jobs, rates);
  }
  jobs.AskAgain(Target(4), "127.3.0.2", 30'000);
  Second(jobs, rates);
  EXPECT_THAT(jobs.Stopped(), ElementsAre(false, false, true));
  // The job taken back, queued again, waits no more (it failed meanwhile). A job whose rate is
  // unknown takes a turn once both have held theirs: the slower of the two left goes, not the one
  // held longest.
  Second(jobs, rates);
  jobs.queue.EraseIf([](const T& target) { return Text(target) == Text(Target(3)); });
  for (int second = 0; second < 60; ++second) {
    Second(jobs, rates);
  }
  jobs.Ask(Target(5), "127.4.0.2");
  Second(jobs, rates);
  EXPECT_THAT(jobs.Stopped(), ElementsAre(false, true, true, false));
}

// A body whose source sent the whole file to a resumed attempt (a take-back would throw its bytes
// away) keeps its job at every turn while it moves at the least rate of a transfer (1 KiB/s), the
// other jobs, which crawl slower still, taking the turns, however many; it gives it at once to a
// job known to move faster. One that resumes by range, or moves below that rate, gives its job at
// its turn.
TEST_F(DownloadJobTableTest, ABodyATakeBackWouldBeginAgainKeepsItsJobAboveTheLeastRate) {
  struct Case {
    const char* name;
    bool rangeIgnored;
    std::uint64_t rate;
    bool keeps;
  };
  const Case cases[] = {
      {"range ignored, 1.5 KiB/s", true, 1'536, true},
      {"resumes by range, 1.5 KiB/s", false, 1'536, false},
      {"range ignored, below the least rate", true, 900, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Jobs jobs(2);
    // The body, and a job of another network that crawls and resumes by range.
    jobs.StartEach({{Target(1), "127.0.0.2"}, {Target(2), "127.1.0.2"}});
    jobs.calls[0].stop->NoteBody(test.rangeIgnored, 0, 100'000'000);
    // Networks with jobs whose rates are unknown ask, one after another.
    std::uint32_t next = 100;
    for (int second = 0; second < 10 * 60; ++second) {
      if (second % 30 == 0) {
        jobs.Ask(Target(next), "127.2." + std::to_string(next) + ".2");
        ++next;
      }
      std::map<std::size_t, std::uint64_t> rates = {{0, test.rate}};
      for (std::size_t call = 1; call < jobs.calls.size(); ++call) {
        rates[call] = 1'100;
      }
      Second(jobs, rates);
    }
    EXPECT_EQ(jobs.Stopped()[0], !test.keeps);
    EXPECT_GT(jobs.calls.size(), 3u);
    if (test.keeps) {
      // A job known to move faster takes it at once, once it is judged below the rate of a
      // transfer that moves.
      jobs.AskAgain(Target(1000), "127.3.0.2", 30'000);
      for (int second = 0; second < 6; ++second) {
        Second(jobs, {{0, 1'536}});
      }
      EXPECT_TRUE(jobs.Stopped()[0]);
    }
  }
}

// Such bodies are spared in half the places at most, those that end soonest at their rates, so
// that sources that send without end and ignore Range cannot keep every job from the others: the
// others give their places at their turns as any job does; and where every place is such a body's
// (one place), it gives its place at its turn.
TEST_F(DownloadJobTableTest, BodiesATakeBackWouldBeginAgainAreSparedInHalfThePlacesAtMost) {
  struct Body {
    const char* address;
    std::uint64_t size;
    std::uint64_t rate;
  };
  // Needing some 40,000 s, 62 s, 41,667 s and 43,478 s.
  const std::vector<Body> bodies = {{"127.0.0.2", 100'000'000, 2'500},
                                    {"127.1.0.2", 100'000, 1'600},
                                    {"127.2.0.2", 100'000'000, 2'400},
                                    {"127.3.0.2", 100'000'000, 2'300}};
  for (const std::uint32_t places : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(places) + " places");
    Jobs jobs(places);
    std::map<std::size_t, std::uint64_t> rates;
    for (std::uint32_t i = 0; i < places; ++i) {
      jobs.Ask(Target(i + 1), bodies[i].address);
      jobs.Round();
      jobs.calls[i].stop->NoteBody(true, 0, bodies[i].size);
      rates[i] = bodies[i].rate;
    }
    ASSERT_EQ(jobs.calls.size(), places);
    jobs.Ask(Target(100), "127.4.0.2");
    for (int second = 0; second < 59; ++second) {
      Second(jobs, rates);
    }
    EXPECT_THAT(jobs.Stopped(), ::testing::Each(false));
    for (int second = 0; second < 2; ++second) {
      Second(jobs, rates);
    }
    // The one held longest of those not spared; the only one.
    const std::vector<bool> stopped =
        places == 4 ? std::vector<bool>{false, false, true, false} : std::vector<bool>{true};
    EXPECT_EQ(jobs.Stopped(), stopped);
  }
}

// Who holds more is the ledger's comparison, at the first level where two requesters' networks
// differ, for a crawler given at once as for every other take-back: a requester known to move
// faster, of a /48 holding none beside one whose crawler runs in the same /32, or of an address
// holding none beside one of the same /24, takes it, though their widest networks are one; one
// address takes none of its own.
TEST_F(DownloadJobTableTest, ACrawlerGoesToARequesterOfItsWidestNetworkThatHoldsFewer) {
  struct Case {
    const char* name;
    const char* crawler;
    const char* asker;
    bool takes;
  };
  const Case cases[] = {
      {"two /48s of one /32", "2001:db8:1::2", "2001:db8:2::2", true},
      {"two addresses of one /24", "127.0.0.2", "127.0.0.3", true},
      {"one address", "127.0.0.2", "127.0.0.2", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Jobs jobs(2);
    jobs.Ask(Target(1), "127.5.0.2");
    jobs.Round();
    jobs.Ask(Target(2), test.crawler);
    jobs.Round();
    ASSERT_EQ(jobs.calls.size(), 2u);
    const std::map<std::size_t, std::uint64_t> rates = {{0, 30'000}, {1, kCrawling}};
    for (int second = 0; second < 6; ++second) {
      Second(jobs, rates);
    }
    jobs.AskAgain(Target(3), test.asker, 30'000);
    Second(jobs, rates);
    EXPECT_THAT(jobs.Stopped(), ElementsAre(false, test.takes));
  }
}

// A clock each reading of which by the code under test moves it on by `step`, so that a pass
// takes time as it does its work, and the jobs' turns come due while it goes on. The test reads
// it with Reading, which moves nothing.
class ReadingsTakeTime : public FakeClock {
 public:
  explicit ReadingsTakeTime(std::int64_t step) : step_(step) {}
  std::int64_t MonotonicMicroseconds() override {
    Advance(step_);
    return Reading();
  }
  std::int64_t Reading() { return FakeClock::MonotonicMicroseconds(); }

 private:
  const std::int64_t step_;
};

// The /24 127.(20 + n / 200).(n % 200).0 of the n-th network of a flood.
std::string FloodAddress(std::uint32_t n) {
  return "127." + std::to_string(20 + n / 200) + "." + std::to_string(n % 200) + ".2";
}

// Networks whose downloads never end beside a child of another /24, the gather loop turning every
// second, a job taken back ending within three passes (as a stop takes a moment to be seen) and
// resuming where it was in its next turn: `networks` networks ask one each at the start, or each
// one more every `floodEvery` at a second of its own (so that each waits with several, more and
// more, and the turns end at any second). The child asks one every 20 s, each needing `childWork`
// of transfer, or, `oneAtATime`, the next as soon as one is served, so that it waits with one.
// Each of the child's downloads is served, wherever the child stands among the flood's networks,
// also beside 1,000, whose turns are shorter than its downloads: a download of its taken back is
// begun again in the child's next turn (the turns going on after the network that had the last,
// not after the job looked at last), and runs its whole turn (counted from its start, not from its
// admission while it waited for its place). Waiting with one beside networks that wait with
// several, the child still gets about its share of the job time, jobs / (networks + 1), also while
// a pass takes time (each reading of the clock 200 us): a network whose job was taken back has had
// its turn from then, and takes no other's job with another of its own while that one's end is
// yet to be seen; nor is one with many jobs asked for each of them as the pass goes on and the
// running jobs' turns come due, taking more turns. The bound holds throughout.
struct FloodCase {
  std::uint32_t jobs;
  std::uint32_t networks;
  const char* child;
  std::int64_t floodEvery;
  std::int64_t childWork;
  bool oneAtATime;
};

TEST(DownloadJobTableFloodTest, EachOfAChildsDownloadsIsServedBesideAFloodOfNetworks) {
  constexpr std::uint32_t kAsked = 4;
  constexpr std::int64_t kAskEvery = 20 * kSecond;
  // A stopped transfer's end is seen in the third pass after its stop.
  constexpr int kPassesToStop = 3;
  ReadingsTakeTime passes(200);
  ScopedClock installed(passes);
  // The child's downloads take 3 s of transfer, longer than the turns beside 1,000 networks; or
  // 25 s, three turns of 9.5 s for 16 jobs beside 100.
  const FloodCase cases[] = {{32, 100, "127.200.0.2", 0, 3 * kSecond, false},
                             {32, 1000, "127.9.0.2", 0, 3 * kSecond, false},
                             {16, 100, "127.9.0.2", 30 * kSecond, 25 * kSecond, true}};
  for (const FloodCase& test : cases) {
    SCOPED_TRACE(std::to_string(test.networks) + " networks asking every " +
                 std::to_string(test.floodEvery / kSecond) + " s, the child at " + test.child);
    Jobs jobs(test.jobs);
    std::vector<std::int64_t> startedAt;
    jobs.onStart = [&](Jobs::Call&) { startedAt.push_back(passes.Reading()); };
    std::vector<T> asked;
    std::set<std::string> served;
    // How long each download's transfers ran before they were taken back, the passes each
    // stopped transfer has seen, and the child's job time.
    std::map<std::string, std::int64_t> progress;
    std::map<std::size_t, int> stopPasses;
    std::int64_t childJobTime = 0;
    const auto childAsks = [&] {
      const auto index = static_cast<std::uint32_t>(asked.size());
      asked.push_back(Target(index, "http://child/" + std::to_string(index)));
      jobs.Ask(asked.back(), test.child);
    };
    std::uint32_t floodAsked = 0;
    const auto floodAsks = [&](std::int64_t second) {
      const std::int64_t every = test.floodEvery / kSecond;
      for (std::uint32_t n = 0; n < test.networks; ++n) {
        if (every != 0 ? second % every != n % every : second != 0) {
          continue;
        }
        jobs.Ask(Target(100 + floodAsked, "http://flood/" + std::to_string(floodAsked)),
                 FloodAddress(n));
        ++floodAsked;
      }
    };
    childAsks();
    floodAsks(0);
    jobs.Round();
    const std::int64_t began = passes.Reading();
    std::int64_t elapsed = 0;
    while (served.size() < kAsked && elapsed < 20 * kMinute) {
      passes.Advance(kSecond);
      elapsed += kSecond;
      for (std::size_t i = 0; i < jobs.calls.size(); ++i) {
        if (jobs.ended.contains(i)) {
          continue;
        }
        const std::string text = Text(jobs.calls[i].target);
        const bool child = text.find("child") != std::string::npos;
        const std::int64_t ran = passes.Reading() - startedAt[i];
        const bool stopped = IsStopped(*jobs.calls[i].stop);
        if (stopped ? ++stopPasses[i] < kPassesToStop
                    : !(child && progress[text] + ran >= test.childWork)) {
          continue;
        }
        childJobTime += child ? ran : 0;
        if (stopped) {
          // Resumed by range in its next turn.
          progress[text] += ran;
          jobs.ended.insert(i);
          jobs.results.emplace_back(jobs.calls[i].target, false);
        } else {
          jobs.Succeed(i);
          served.insert(text);
        }
      }
      if (asked.size() < kAsked &&
          (test.oneAtATime ? served.size() == asked.size() : elapsed % kAskEvery == 0)) {
        childAsks();
      }
      floodAsks(elapsed / kSecond);
      jobs.Round();
      ASSERT_LE(jobs.table.InProgress(), test.jobs);
    }
    for (const T& target : asked) {
      EXPECT_TRUE(served.contains(Text(target))) << Text(target);
    }
    if (test.oneAtATime) {
      // It always waited: its share of the time it took, within 15%.
      const std::int64_t took = passes.Reading() - began;
      EXPECT_GE(static_cast<double>(childJobTime) / static_cast<double>(took),
                0.85 * test.jobs / (test.networks + 1))
          << "the child's " << childJobTime / kSecond << " s of job time in " << took / kSecond
          << " s";
    }
  }
}

// Networks each holding a download that never ends and trickles at 1,100 bytes a second (a
// transfer that crawls, whose source resumes by range or, `floodIgnoresRange`, sends the whole
// file again to a resumed attempt), and a child's 100 KB download whose parent resumes by range or
// sends the whole file again to every attempt: the child's is served, within two turns at 20 KB/s
// beside 1,000 networks, and at 1.5 KiB/s (a crawler itself) beside 100; a body begun again from
// byte 0 is begun so once at most, however many turns its transfer lasts.
TEST(DownloadJobTableFloodTest, AChildsDownloadIsServedBesideNetworksThatTrickle) {
  struct Case {
    const char* name;
    std::uint32_t networks;
    bool floodIgnoresRange;
    std::uint64_t childRate;
    bool childIgnoresRange;
    int mostAttempts;
    std::int64_t within;
  };
  const Case cases[] = {
      {"1,000 trickles, 20 KB/s, range ignored", 1000, false, 20'000, true, 2, 2 * kMinute},
      {"1,000 trickles, 20 KB/s, by range", 1000, false, 20'000, false, 3, 5 * kMinute},
      {"100 trickles, 1.5 KiB/s, range ignored", 100, false, 1'536, true, 2, 10 * kMinute},
      {"100 trickles ignoring range, 1.5 KiB/s, range ignored", 100, true, 1'536, true, 2,
       10 * kMinute},
  };
  constexpr std::uint64_t kSize = 100'000;
  FakeClock clock;
  ScopedClock installed(clock);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Jobs jobs(32);
    // Every attempt of a download after its first: a body begun at byte 0 where its source sends
    // the whole file again.
    std::set<std::string> attempted;
    std::map<std::string, std::uint64_t> files;
    const T child = Target(1, "http://child/1");
    jobs.onStart = [&](Jobs::Call& call) {
      const std::string text = Text(call.target);
      const bool isChild = text == Text(child);
      const bool ignores = isChild ? test.childIgnoresRange : test.floodIgnoresRange;
      const bool again = !attempted.insert(text).second;
      if (ignores && again) {
        files[text] = 0;
      }
      call.stop->NoteBody(ignores && again, files[text], isChild ? kSize : 100'000'000);
    };
    for (std::uint32_t n = 0; n < test.networks; ++n) {
      jobs.Ask(Target(1000 + n, "http://flood/" + std::to_string(n)), FloodAddress(n));
    }
    jobs.Round();
    const auto second = [&] {
      for (std::size_t call = 0; call < jobs.calls.size(); ++call) {
        const std::string text = Text(jobs.calls[call].target);
        if (jobs.ended.contains(call) || IsStopped(*jobs.calls[call].stop)) {
          continue;
        }
        const bool isChild = text == Text(child);
        const std::uint64_t bytes =
            isChild ? std::min(test.childRate, kSize - files[text]) : 1'100;
        files[text] += bytes;
        jobs.Receive(call, bytes);
        if (isChild && files[text] == kSize) {
          jobs.Succeed(call);
        }
      }
      clock.Advance(kSecond);
      jobs.EndStopped();
      jobs.Round();
      ASSERT_LE(jobs.table.InProgress(), jobs.limit);
    };
    for (int passed = 0; passed < 90; ++passed) {
      second();
    }
    jobs.Ask(child, "127.9.0.2");
    std::int64_t waited = 0;
    const auto isServed = [&] {
      return std::any_of(jobs.results.begin(), jobs.results.end(),
                         [&](const auto& result) { return result.second; }) ||
             files[Text(child)] == kSize;
    };
    while (!isServed() && waited < 20 * kMinute) {
      second();
      waited += kSecond;
    }
    const auto attempts =
        std::count_if(jobs.calls.begin(), jobs.calls.end(),
                      [&](const Jobs::Call& call) { return Text(call.target) == Text(child); });
    EXPECT_TRUE(isServed()) << files[Text(child)] << " bytes after " << attempts << " attempts";
    EXPECT_LE(waited, test.within);
    EXPECT_LE(attempts, test.mostAttempts);
  }
}

// 1,000 networks wait with five downloads each (more than the queue's bound), their jobs never
// ending but by a turn, their clients asking for them again every 10 s; a child asks for eight,
// each a second of transfer: the queue takes the child's share and gives the others back in turn
// as its jobs end, and the jobs' turns reach it, so that each of the eight is served.
TEST(DownloadJobTableFloodTest, AChildsEightDownloadsAreServedBesideAThousandNetworksOfFive) {
  FakeClock clock;
  ScopedClock installed(clock);
  Jobs jobs(32);
  std::vector<std::pair<std::string, std::vector<T>>> flood;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    std::vector<T> five;
    for (std::uint32_t i = 0; i < 5; ++i) {
      five.push_back(Target(1000 + n * 5 + i, "http://flood/" + std::to_string(n * 5 + i)));
    }
    flood.emplace_back(FloodAddress(n), five);
  }
  const auto floodAsks = [&] {
    for (const auto& [address, five] : flood) {
      for (const T& target : five) {
        jobs.Ask(target, address);
      }
    }
  };
  std::set<std::string> served;
  std::map<std::size_t, int> passesSeen;
  const auto second = [&](std::int64_t elapsed) {
    clock.Advance(kSecond);
    for (std::size_t i = 0; i < jobs.calls.size(); ++i) {
      const std::string text = Text(jobs.calls[i].target);
      if (jobs.ended.contains(i) || IsStopped(*jobs.calls[i].stop) ||
          text.find("child") == std::string::npos || ++passesSeen[i] < 1) {
        continue;
      }
      jobs.Succeed(i);
      served.insert(text);
    }
    jobs.EndStopped();
    if (elapsed % 10 == 0) {
      floodAsks();
    }
    jobs.Round();
  };
  floodAsks();
  for (std::int64_t elapsed = 1; elapsed <= 60; ++elapsed) {
    second(elapsed);
  }
  std::vector<T> child;
  for (std::uint32_t i = 0; i < 8; ++i) {
    child.push_back(Target(i + 1, "http://child/" + std::to_string(i)));
    jobs.queue.Queue(child.back(), QueueMode::kRetryNow, KeyOf("127.9.0.2"));
  }
  for (std::int64_t elapsed = 1; elapsed <= 30 * 60 && served.size() < child.size(); ++elapsed) {
    second(elapsed);
    ASSERT_LE(jobs.queue.Size(), DownloadQueue::kMostQueuedDownloads + jobs.limit);
  }
  EXPECT_EQ(served.size(), child.size());
}

}  // namespace

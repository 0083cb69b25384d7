#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Downloads/Manager/tests/DownloadQueueTestSupport.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/SQLite/StatementRecorder.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;
using Status = DownloadStateStatus;

constexpr Time kMinute = kMicrosecondsPerMinute;
const std::string kSHA1A = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA1B = "b9993e364706816aba3e25717850c26c9cd0d89d";

T Indexed(std::uint32_t index, const std::string& url = "") {
  return T::Indexed(17, index, UText<UTF8>(url.empty() ? "http://h/f" + std::to_string(index) : url));
}
// An indexed target with a requested digest, as a plug-in may fetch it.
T Hashed(std::uint32_t index, const std::string& url = "", const std::string& hex = kSHA1A) {
  return T::Indexed(17, index,
                    UText<UTF8>(url.empty() ? "http://h/f" + std::to_string(index) : url),
                    SHA1Hex(hex));
}
// kSHA1A with its first digit replaced.
std::string SHA1Digit(char digit) { return digit + kSHA1A.substr(1); }
T Dynamic(const std::string& hex, const std::string& url = "http://h/d") {
  return T::Dynamic(17, SHA1Hex(hex), 10, UText<UTF8>(url));
}

ClientAddressKey Key(const char* address) {
  return ClientAddressKey::Of(IPAddress(UText<UTF8>(address)));
}

struct ServiceDownloadManagerTest : ::testing::Test, DownloadManagerFixture {
  void SetRow(const T& target, Status status, Time lastUpdate, std::uint32_t retries = 0) {
    DownloadStateRecord record;
    record.status = status;
    record.lastUpdate = lastUpdate;
    state.SetState(target, record);
    for (std::uint32_t i = 0; i < retries; ++i) {
      state.IncrementRetryCount(target);
    }
  }
  // Every transfer runs on a thread of the manager's until its stop, and ends suspended.
  void TransfersRunUntilStopped() {
    downloader.onDownload = [this](const DownloadRequestTarget& target, ThreadGroup& threads,
                                   Interruptor& stop) {
      threads.RunFunction([this, target, &stop] {
        while (!IsStopped(stop)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        manager->DownloadSuspended(target);
      });
    };
  }
  // One job of each of `count` networks, the address of the n-th from `address`: their targets by
  // text, the other's `other` added.
  std::map<std::string, T> OneJobEach(std::uint32_t count,
                                      const std::function<std::string(std::uint32_t)>& address,
                                      const T& other) {
    std::map<std::string, T> targets{{Text(other), other}};
    for (std::uint32_t n = 0; n < count; ++n) {
      const T target = Indexed(1000 + n);
      targets.emplace(Text(target), target);
      manager->RequestDownloads({target}, QueueMode::kNormal, Key(address(n).c_str()));
    }
    return targets;
  }
  // The transfers stopped since the last call end suspended, as a transfer taken back does.
  void EndStoppedTransfers(const std::map<std::string, T>& targets) {
    for (std::size_t i = 0; i < downloader.calls.size(); ++i) {
      if (IsStopped(*downloader.stops[i]) && ended_.insert(i).second) {
        manager->DownloadSuspended(targets.at(downloader.calls[i].target));
      }
    }
  }
  // The address asks for the target, and a round runs.
  void Ask(const T& target, const char* address) {
    manager->RequestDownloads({target}, QueueMode::kNormal, Key(address));
    manager->DoWork();
  }
  // The relay holds action 17's download list, which gives the targets.
  void HoldList(const std::vector<T>& listed) {
    state.ReplaceActionDownloads(17, listed);
    SetRow(T::URLRequest(17), Status::kCompleted, clock.WallMicroseconds());
  }
  std::vector<std::string> Started() const {
    std::vector<std::string> texts;
    for (const DownloadCall& call : downloader.calls) {
      texts.push_back(call.target);
    }
    return texts;
  }

  std::set<std::size_t> ended_;
};

TEST_F(ServiceDownloadManagerTest, StartsNoMoreThanMaxDownloadJobsAndKeepsTheRestInOrder) {
  const std::vector<T> five = {Indexed(1), Indexed(2), Indexed(3), Indexed(4), Indexed(5)};
  settings.maxDownloadJobs = 2;
  Make().RequestDownloads(five, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(five[0]), Text(five[1])));
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(five[2]), Text(five[3]), Text(five[4])));
  EXPECT_EQ(manager->InProgressCount(), 2u);
  EXPECT_EQ(StatusOf(five[0]), "DOWNLOADING");
  EXPECT_EQ(StatusOf(five[2]), "QUEUED");

  // One result handled in a round makes room for one more in the next.
  manager->DownloadSuspended(five[0]);
  manager->DoWork();
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(five[0]), Text(five[1]), Text(five[2])));
}

// The jobs are shared by network: one network alone takes every job; another's jobs then take
// jobs back from it (the addresses of one /24 counting as one) until both hold as much. A job taken
// back is stopped, its result queues it again, and the job it was taken for starts once its
// thread has ended, never beyond the bound. Once every job ended the ledger keeps nothing.
TEST_F(ServiceDownloadManagerTest, JobsAreSharedByNetworkAndAJobTakenBackWaitsItsTurnAgain) {
  settings.maxDownloadJobs = 4;
  Make();
  // Six jobs of three addresses of one /24.
  std::vector<T> flood;
  for (std::uint32_t index = 1; index <= 6; ++index) {
    flood.push_back(Indexed(index));
    const std::string address = "127.0.0." + std::to_string(2 + index % 3);
    manager->RequestDownloads({flood.back()}, QueueMode::kNormal, Key(address.c_str()));
  }
  manager->DoWork();
  ASSERT_EQ(Started().size(), 4u);
  const T honest1 = Indexed(101);
  const T honest2 = Indexed(102);
  const T honest3 = Indexed(103);
  manager->RequestDownloads({honest1, honest2, honest3}, QueueMode::kNormal, Key("127.1.0.2"));
  manager->DoWork();
  // Two of the flood's jobs were stopped for the other network's first two; none started.
  EXPECT_EQ(Started().size(), 4u);
  EXPECT_EQ(manager->InProgressCount(), 4u);
  std::vector<T> stopped;
  for (std::size_t i = 0; i < downloader.calls.size(); ++i) {
    for (const T& target : flood) {
      if (Text(target) == downloader.calls[i].target && IsStopped(*downloader.stops[i])) {
        stopped.push_back(target);
      }
    }
  }
  ASSERT_EQ(stopped.size(), 2u);
  for (const T& target : stopped) {
    manager->DownloadSuspended(target);
  }
  manager->DoWork();
  manager->DoWork();
  const std::vector<std::string> started = Started();
  EXPECT_THAT(std::vector<std::string>(started.begin() + 4, started.end()),
              ElementsAre(Text(honest1), Text(honest2)));
  EXPECT_EQ(manager->InProgressCount(), 4u);
  EXPECT_EQ(StatusOf(stopped[0]), "QUEUED");
  EXPECT_EQ(StatusOf(honest3), "QUEUED");
  EXPECT_EQ(QueueTexts().size(), 5u);

  // A job of the other network ends: its next job takes the place, not the flood's.
  manager->DownloadSucceeded(honest1, std::nullopt);
  manager->DoWork();
  manager->DoWork();
  EXPECT_EQ(Started().back(), Text(honest3));
  // The others end with the manager's stop.
  std::vector<T> all = flood;
  all.insert(all.end(), {honest2, honest3});
  for (std::size_t i = 0; i < downloader.calls.size(); ++i) {
    if (!IsStopped(*downloader.stops[i])) {
      for (const T& target : all) {
        if (Text(target) == downloader.calls[i].target) {
          manager->DownloadSuspended(target);
        }
      }
    }
  }
  manager->Stop();
  EXPECT_EQ(manager->InProgressCount(), 0u);
  EXPECT_EQ(manager->JobNetworksForTest(), 0u);
}

// Networks that each hold as many jobs take turns: a third network's job takes no job back from
// two that hold one each until one of theirs ran for a turn; then the one that ran longest gives
// its place, and goes back to the queue.
TEST_F(ServiceDownloadManagerTest, NetworksThatHoldAsManyJobsTakeTurns) {
  settings.maxDownloadJobs = 2;
  Make();
  const T first = Indexed(1);
  const T second = Indexed(2);
  const T third = Indexed(3);
  Ask(first, "127.0.0.2");
  clock.Advance(kMinute / 2);
  Ask(second, "127.1.0.2");
  Ask(third, "127.2.0.2");
  clock.Advance(DownloadJobTable::kJobTurn - kMinute / 2 - 1);
  manager->DoWork();
  ASSERT_EQ(downloader.stops.size(), 2u);
  EXPECT_FALSE(IsStopped(*downloader.stops[0]));
  EXPECT_FALSE(IsStopped(*downloader.stops[1]));

  clock.Advance(1);
  manager->DoWork();
  EXPECT_TRUE(IsStopped(*downloader.stops[0]));
  EXPECT_FALSE(IsStopped(*downloader.stops[1]));
  manager->DownloadSuspended(first);
  manager->DoWork();
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(first), Text(second), Text(third)));
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(first)));
  EXPECT_EQ(manager->InProgressCount(), 2u);
}

// A network has had its turn from the moment its job is taken back, before that job's end is
// seen: the next turn goes to a network that had none, not to its other job.
TEST_F(ServiceDownloadManagerTest, ANetworkWhoseJobWasTakenBackHadItsTurnBeforeThatJobEnds) {
  settings.maxDownloadJobs = 2;
  Make();
  // Three networks wait for two jobs, then two.
  const Time threeWait = DownloadJobTable::TurnLength(2, 3);
  const Time twoWait = DownloadJobTable::TurnLength(2, 2);
  ASSERT_LT(threeWait, twoWait);
  const T a1 = Indexed(1);
  const T b1 = Indexed(2);
  Ask(a1, "127.0.0.2");
  clock.Advance(kMicrosecondsPerSecond);
  Ask(b1, "127.1.0.2");
  manager->RequestDownloads({Indexed(3)}, QueueMode::kNormal, Key("127.0.0.2"));
  manager->RequestDownloads({Indexed(4)}, QueueMode::kNormal, Key("127.2.0.2"));
  const T e1 = Indexed(5);
  manager->RequestDownloads({e1}, QueueMode::kNormal, Key("127.4.0.2"));
  clock.Advance(threeWait - kMicrosecondsPerSecond);
  manager->DoWork();
  ASSERT_TRUE(IsStopped(*downloader.stops[0]));
  ASSERT_FALSE(IsStopped(*downloader.stops[1]));
  // The first network's other job and a fourth network's wait while b1's turn comes due, the
  // first network's taken-back job not yet ended: the fourth network takes it.
  clock.Advance(twoWait - threeWait + kMicrosecondsPerSecond);
  manager->DoWork();
  ASSERT_TRUE(IsStopped(*downloader.stops[1]));
  manager->DownloadSuspended(a1);
  manager->DownloadSuspended(b1);
  manager->DoWork();
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(a1), Text(b1), Text(Indexed(4)), Text(e1)));
}

// Networks that had their turns take the next ones in turn: each admission in turn moves the turns
// past its network, so that one job a turn goes round them all.
TEST_F(ServiceDownloadManagerTest, NetworksThatHadTheirTurnsTakeTheNextOnesInTurn) {
  settings.maxDownloadJobs = 1;
  Make();
  std::map<std::string, std::string> networkOf;
  std::map<std::string, T> targets;
  const char* addresses[] = {"127.0.0.2", "127.1.0.2", "127.2.0.2"};
  for (std::uint32_t i = 0; i < 12; ++i) {
    const T target = Indexed(i + 1);
    targets.emplace(Text(target), target);
    networkOf[Text(target)] = addresses[i % 3];
    manager->RequestDownloads({target}, QueueMode::kNormal, Key(addresses[i % 3]));
  }
  manager->DoWork();
  for (int turn = 0; turn < 8; ++turn) {
    clock.Advance(DownloadJobTable::kJobTurn);
    manager->DoWork();
    EndStoppedTransfers(targets);
    manager->DoWork();
    manager->DoWork();
  }
  std::vector<std::string> order;
  for (const std::string& started : Started()) {
    order.push_back(networkOf.at(started));
  }
  ASSERT_EQ(order.size(), 9u);
  for (std::size_t i = 3; i < order.size(); ++i) {
    EXPECT_EQ(order[i], order[i - 3]) << "start " << i;
  }
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3).size(), 3u);
}

// The bound holds on every road that starts a job: two jobs admitted by taking two of the flood's
// back start only as those two end, each into the place it freed, however many rounds pass first
// and whatever other place frees meanwhile (that one goes to a third network's job that waits);
// never more than the bound run. A stop gives the holds of the jobs still waiting back.
TEST_F(ServiceDownloadManagerTest, AJobAdmittedByATakeBackStartsOnlyInThePlaceItFreed) {
  settings.maxDownloadJobs = 4;
  Make();
  const std::vector<T> flood = {Indexed(1), Indexed(2), Indexed(3),
                                Indexed(4), Indexed(5), Indexed(6)};
  manager->RequestDownloads(flood, QueueMode::kNormal, Key("127.0.0.2"));
  manager->DoWork();
  manager->RequestDownloads({Indexed(101), Indexed(102)}, QueueMode::kNormal, Key("127.1.0.2"));
  for (int round = 0; round < 3; ++round) {
    manager->DoWork();
    EXPECT_EQ(Started().size(), 4u);
    EXPECT_EQ(manager->InProgressCount(), 4u);
  }
  std::vector<T> stopped;
  std::vector<T> runningOn;
  for (std::size_t i = 0; i < downloader.calls.size(); ++i) {
    (IsStopped(*downloader.stops[i]) ? stopped : runningOn).push_back(flood[i]);
  }
  ASSERT_EQ(stopped.size(), 2u);
  // A job of the flood that was not taken back ends: its place goes to a third network's job.
  manager->RequestDownloads({Indexed(201)}, QueueMode::kNormal, Key("127.2.0.2"));
  manager->DownloadSucceeded(runningOn[0], std::nullopt);
  manager->DoWork();
  manager->DoWork();
  EXPECT_EQ(Started().back(), Text(Indexed(201)));
  EXPECT_EQ(manager->InProgressCount(), 4u);
  // The first one taken back ends, its attempt cut by the stop: one job takes its place, and no
  // other starts; the one taken back waits for its turn again.
  manager->DownloadFailed(stopped[0], DownloadErrorRecord{});
  manager->DoWork();
  EXPECT_EQ(StatusOf(stopped[0]), "QUEUED");
  for (int round = 0; round < 3; ++round) {
    manager->DoWork();
    EXPECT_EQ(Started().size(), 6u);
    EXPECT_EQ(manager->InProgressCount(), 4u);
  }
  EXPECT_EQ(manager->HeldJobsForTest(), 4u);
  // One still waits for its place; the stop gives its hold back.
  manager->Stop();
  EXPECT_EQ(manager->HeldJobsForTest(), 3u);
}

// A job admitted by a turn that is itself taken back for another's turn before it started goes
// back to the queue and gives its hold back at once: the ledger holds only the jobs that will run,
// and the place passes on to the last job admitted. Its network had its turn, as the network
// whose running job was taken back had: both wait behind a network that had none, which gets the
// next turn although the turns by network reach the other two first.
TEST_F(ServiceDownloadManagerTest, AJobTakenBackBeforeItStartsLeavesNoHoldAndHadItsTurn) {
  settings.maxDownloadJobs = 1;
  Make();
  Ask(Indexed(1), "127.0.0.2");
  clock.Advance(DownloadJobTable::kJobTurn);
  Ask(Indexed(2), "127.2.0.2");
  ASSERT_TRUE(IsStopped(*downloader.stops[0]));
  EXPECT_EQ(manager->HeldJobsForTest(), 1u);
  clock.Advance(DownloadJobTable::kJobTurn);
  Ask(Indexed(3), "127.1.0.2");
  EXPECT_EQ(manager->HeldJobsForTest(), 1u);
  // Only the job admitted last holds, and the job taken back for the first turn until it ends:
  // their /24s and addresses.
  EXPECT_EQ(manager->JobNetworksForTest(), 4u);
  EXPECT_EQ(StatusOf(Indexed(2)), "QUEUED");
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(Indexed(2))));
  manager->DownloadSuspended(Indexed(1));
  Ask(Indexed(4), "127.3.0.2");
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(Indexed(1)), Text(Indexed(3))));
  EXPECT_EQ(manager->HeldJobsForTest(), 1u);
  EXPECT_EQ(manager->InProgressCount(), 1u);

  // The turns by network now visit 127.0, 127.2, then 127.3.
  clock.Advance(DownloadJobTable::kJobTurn);
  manager->DoWork();
  manager->DownloadSuspended(Indexed(3));
  manager->DoWork();
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(Indexed(1)), Text(Indexed(3)), Text(Indexed(4))));
}

// 200 networks whose jobs never end each had a turn of the 25 jobs (a job taken back goes back to
// the queue): a network that asks then, with nothing running, gets the first place the next turn
// frees, before every network of the flood, whatever its place in the turns.
TEST_F(ServiceDownloadManagerTest, ANetworkWithNothingRunningGetsTheNextPlaceBesideAFlood) {
  settings.maxDownloadJobs = 25;
  Make();
  const T other = Indexed(5000);
  // Networks 127.10.0-99 and 127.12.0-99, on either side of the other network in the turns.
  const std::map<std::string, T> targets = OneJobEach(200, [](std::uint32_t n) {
    return "127." + std::to_string(n < 100 ? 10 : 12) + "." + std::to_string(n % 100) + ".2";
  }, other);
  // A turn passes: the jobs taken back end, and the round starts those admitted for them.
  const auto turn = [&] {
    clock.Advance(DownloadJobTable::kJobTurn);
    manager->DoWork();
    EndStoppedTransfers(targets);
    manager->DoWork();
    manager->DoWork();
    EXPECT_LE(manager->InProgressCount(), 25u);
  };
  manager->DoWork();
  for (int turns = 0; turns < 8; ++turns) {
    turn();
  }
  const std::vector<std::string> started = Started();
  ASSERT_EQ(std::set<std::string>(started.begin(), started.end()).size(), 200u);
  manager->RequestDownloads({other}, QueueMode::kNormal, Key("127.11.0.2"));
  const std::size_t before = Started().size();
  turn();
  ASSERT_GT(Started().size(), before);
  EXPECT_EQ(Started()[before], Text(other));
}

// A place that frees goes first to the network holding least, whatever the order of the turns:
// the network that holds a job waits while another with none has one waiting; a network that
// holds as many jobs as every other takes no turn from them.
TEST_F(ServiceDownloadManagerTest, AFreePlaceGoesToTheNetworkHoldingLeastAndATurnOnlyToLess) {
  settings.maxDownloadJobs = 2;
  Make();
  manager->RequestDownloads({Indexed(1), Indexed(2), Indexed(3)}, QueueMode::kNormal,
                            Key("127.0.0.2"));
  manager->RequestDownloads({Indexed(11), Indexed(12)}, QueueMode::kNormal, Key("127.1.0.2"));
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(Indexed(1)), Text(Indexed(11))));
  // The second network's job ends: its next job gets the place.
  manager->DownloadSucceeded(Indexed(11), std::nullopt);
  manager->DoWork();
  manager->DoWork();
  EXPECT_EQ(Started().back(), Text(Indexed(12)));
  // Two turns later the first network, holding one job as the second does, takes none of theirs.
  clock.Advance(2 * DownloadJobTable::kJobTurn);
  manager->DoWork();
  EXPECT_FALSE(IsStopped(*downloader.stops[0]));
  EXPECT_FALSE(IsStopped(*downloader.stops[2]));
  EXPECT_EQ(Started().size(), 3u);
}

// No turn is taken while a place is free: of four jobs, two of one network old enough for a turn,
// one ends; a network holding one job asks before one holding none: the free place goes to the
// one holding none, and the other takes no turn from the network holding two meanwhile.
TEST_F(ServiceDownloadManagerTest, NoTurnIsTakenWhileAPlaceIsFree) {
  settings.maxDownloadJobs = 4;
  Make();
  manager->RequestDownloads({Indexed(1), Indexed(2)}, QueueMode::kNormal, Key("127.0.0.2"));
  manager->RequestDownloads({Indexed(11)}, QueueMode::kNormal, Key("127.1.0.2"));
  manager->RequestDownloads({Indexed(31)}, QueueMode::kNormal, Key("127.3.0.2"));
  manager->DoWork();
  ASSERT_EQ(Started().size(), 4u);
  clock.Advance(DownloadJobTable::kJobTurn);
  manager->DownloadSucceeded(Indexed(31), std::nullopt);
  manager->DoWork();
  manager->RequestDownloads({Indexed(12)}, QueueMode::kNormal, Key("127.1.0.2"));
  manager->RequestDownloads({Indexed(21)}, QueueMode::kNormal, Key("127.2.0.2"));
  manager->DoWork();
  EXPECT_EQ(Started().back(), Text(Indexed(21)));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(IsStopped(*downloader.stops[i]));
  }
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(Indexed(12))));
}

// 200 networks whose jobs never end hold the 25 jobs, and the round of turns has reached none of
// the others yet: a network that asks then, with nothing running, is level with those, and still
// gets its first turn within about a minute, as the turn shortens while 201 networks wait (some
// 7.5 s each), the jobs taken back ending and the jobs admitted for them starting a round later,
// as a transfer does. The bound holds throughout.
TEST_F(ServiceDownloadManagerTest, ANetworkWithNothingRunningGetsItsFirstTurnWithinAboutAMinute) {
  settings.maxDownloadJobs = 25;
  Make();
  const T other = Indexed(5000);
  // The /24s 127.10.0-198 and 127.10.200.
  const std::map<std::string, T> targets = OneJobEach(200, [](std::uint32_t n) {
    return "127.10." + std::to_string(n < 199 ? n : 200) + ".2";
  }, other);
  manager->DoWork();
  ASSERT_EQ(Started().size(), 25u);
  // The turns by network go on after the last network the round visited, 127.10.200: the other
  // network comes last but one.
  manager->RequestDownloads({other}, QueueMode::kNormal, Key("127.10.199.2"));
  // A round a second; a transfer taken back ends before the next.
  Time waited = 0;
  const auto started = [&] {
    const std::vector<std::string> texts = Started();
    return std::find(texts.begin(), texts.end(), Text(other)) != texts.end();
  };
  while (!started() && waited < 10 * kMinute) {
    clock.Advance(kMicrosecondsPerSecond);
    waited += kMicrosecondsPerSecond;
    EndStoppedTransfers(targets);
    manager->DoWork();
    ASSERT_LE(manager->InProgressCount(), 25u);
  }
  EXPECT_LE(waited, 90 * kMicrosecondsPerSecond);
  EXPECT_GE(waited, DownloadJobTable::TurnLength(25, 201));
}

// The scratch root in memory where the machine has one: a flood's turns change thousands of rows,
// each change durable, which a loaded machine's disk makes last minutes.
std::optional<std::string> TemporaryFolderInMemory() {
  if (std::filesystem::is_directory("/dev/shm")) {
    return "/dev/shm";
  }
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr ? std::optional<std::string>(temporary) : std::nullopt;
}
struct ScratchInMemory {
  ScopedEnvironment temporary{"TMPDIR", TemporaryFolderInMemory()};
};
// The queue holds at most kMostQueuedDownloads: beyond it, a network's download is not queued (its
// row stays as it was, to be asked again) unless the network with the most waiting has at least
// two more, whose newest is then suspended for it, said once on "critical" until the queue was
// half empty again. What was left out comes back as room frees, as much as there is room for.
struct QueueBoundTest : ScratchInMemory, ServiceDownloadManagerTest {};

TEST_F(QueueBoundTest, AFullQueueSuspendsTheNewestOfTheNetworkWithTheMostForAnother) {
  constexpr std::size_t kMost = DownloadQueue::kMostQueuedDownloads;
  LogManagerRecording log({kCriticalChannel});
  settings.maxDownloadJobs = 1;
  Make();
  std::vector<T> flood;
  for (std::uint32_t index = 1; index <= kMost + 1; ++index) {
    flood.push_back(Indexed(index));
  }
  manager->RequestDownloads(flood, QueueMode::kNormal, Key("127.0.0.2"));
  for (int round = 0; round < 6; ++round) {
    manager->DoWork();
  }
  ASSERT_EQ(Started().size(), 1u);
  ASSERT_EQ(QueueTexts().size(), kMost);
  const T more = Indexed(9001);
  const std::vector<T> honest = {Indexed(9002), Indexed(9003), Indexed(9004)};
  manager->RequestDownloads({more}, QueueMode::kNormal, Key("127.0.0.3"));
  manager->RequestDownloads(honest, QueueMode::kNormal, Key("127.1.0.2"));
  manager->DoWork();
  EXPECT_EQ(QueueTexts().size(), kMost);
  EXPECT_EQ(StatusOf(more), "none");
  for (const T& target : honest) {
    EXPECT_EQ(StatusOf(target), "QUEUED") << Text(target);
  }
  const std::vector<T> suspended(flood.end() - 3, flood.end());
  for (const T& target : suspended) {
    EXPECT_EQ(StatusOf(target), "SUSPENDED") << Text(target);
  }
  EXPECT_THAT(log.Messages(), ElementsAre(HasSubstr("The download queue holds its most, " +
                                                    std::to_string(kMost) + " downloads")));
  manager->DoWork();
  EXPECT_EQ(log.Messages().size(), 1u);

  // Two more jobs make room for two of the four the network left out (the three suspended, and
  // the one not queued), in turns by address.
  settings.maxDownloadJobs = 3;
  manager->DoWork();
  ASSERT_EQ(Started().size(), 3u);
  manager->DoWork();
  std::multiset<std::string> statuses;
  for (const T& target : suspended) {
    statuses.insert(StatusOf(target));
  }
  EXPECT_THAT(statuses, ElementsAre("QUEUED", "SUSPENDED", "SUSPENDED"));
  EXPECT_EQ(StatusOf(more), "QUEUED");
  EXPECT_LE(QueueTexts().size(), kMost);
  manager->RequestDownloads({Indexed(9005), Indexed(9006)}, QueueMode::kNormal, Key("127.2.0.2"));
  manager->DoWork();
  EXPECT_EQ(log.Messages().size(), 1u);
}

// A target asked of the parent whose word came while the queue was full, and which the network
// holding the most in it had asked, is left as it was (REQUEST_SUBMITTED) and not asked of the
// parent again: the parent's word ends the asking, whether the queue takes the target or not.
TEST_F(QueueBoundTest, ATargetTheFullQueueRefusesAfterTheParentsWordIsNotAskedAgain) {
  settings.maxDownloadJobs = 0;
  Make();
  std::vector<T> flood;
  for (std::uint32_t index = 1; index <= DownloadQueue::kMostQueuedDownloads; ++index) {
    flood.push_back(Indexed(index));
  }
  manager->RequestDownloads(flood, QueueMode::kNormal, Key("127.0.0.2"));
  for (int round = 0; round < 5; ++round) {
    manager->DoWork();
  }
  const T asked = Indexed(9010);
  HandOverRequest({asked}, {}, "127.0.0.3");
  manager->DoWork();
  manager->RequestDownloads({asked}, QueueMode::kRetryNow, Key("127.0.0.3"));
  manager->DoWork();
  for (int second = 0; second < 40; ++second) {
    clock.Advance(kMicrosecondsPerSecond);
    manager->DoWork();
  }
  EXPECT_EQ(StatusOf(asked), "REQUEST_SUBMITTED");
  EXPECT_EQ(std::count(upstream.requested.begin(), upstream.requested.end(), Text(asked)), 1);
}

// A child asks 30 downloads beside 200 networks each waiting with 21 (the queue full): after the
// parent's word the queue takes the child's while the networks holding the most keep more, and
// leaves the others out; once the child's network waits with fewer than its share (its jobs
// started) they are queued again in the next round, each in the place of the newest of a network
// holding more, though the flood asks again meanwhile. Those left out hold nothing past the
// queue's bound.
TEST_F(QueueBoundTest, AChildsDownloadsLeftOutAtTheBoundAreQueuedOnceItHoldsFewer) {
  settings.maxDownloadJobs = 0;
  Make();
  std::uint32_t flooded = 0;
  const auto floodAsks = [&](std::uint32_t each) {
    for (std::uint32_t n = 0; n < 200; ++n) {
      std::vector<T> targets;
      for (std::uint32_t i = 0; i < each; ++i) {
        // One URL: at most one of the flood's runs at once.
        targets.push_back(Indexed(1000 + flooded++, "http://flood/one"));
      }
      const std::string address = "127.1." + std::to_string(n) + ".2";
      manager->RequestDownloads(targets, QueueMode::kNormal, Key(address.c_str()));
    }
  };
  floodAsks(21);
  for (int round = 0; round < 6; ++round) {
    manager->DoWork();
  }
  ASSERT_EQ(QueueTexts().size(), DownloadQueue::kMostQueuedDownloads);
  std::vector<T> childs;
  for (std::uint32_t i = 0; i < 30; ++i) {
    childs.push_back(Indexed(i + 1, "http://child/" + std::to_string(i)));
  }
  HandOverRequest(childs, {}, "127.9.0.2");
  manager->DoWork();
  manager->RequestDownloads(childs, QueueMode::kRetryNow, Key("127.9.0.2"));
  manager->DoWork();
  const auto counted = [&] {
    std::map<std::string, int> statuses;
    for (const T& target : childs) {
      ++statuses[StatusOf(target)];
    }
    return statuses;
  };
  std::map<std::string, int> statuses = counted();
  EXPECT_GE(statuses["QUEUED"], 20);
  EXPECT_GE(statuses["REQUEST_SUBMITTED"], 1);
  EXPECT_EQ(statuses["QUEUED"] + statuses["REQUEST_SUBMITTED"], 30);
  // Eleven jobs: ten of the child's start, and one of the flood's.
  settings.maxDownloadJobs = 11;
  manager->DoWork();
  ASSERT_EQ(Started().size(), 11u);
  floodAsks(1);
  manager->DoWork();
  manager->DoWork();
  statuses = counted();
  EXPECT_EQ(statuses["REQUEST_SUBMITTED"], 0);
  EXPECT_EQ(statuses["QUEUED"] + statuses["DOWNLOADING"], 30);
  EXPECT_EQ(QueueTexts().size(), DownloadQueue::kMostQueuedDownloads);
}

// A place is claimed only by a job that may still start in the pass: once a network's last such
// job is admitted, or its other job is of the URL just admitted, its claim ends, and a network
// holding more takes the other free place in the same pass.
TEST_F(ServiceDownloadManagerTest, AClaimEndsWithTheLastJobThatMayStart) {
  settings.maxDownloadJobs = 4;
  for (const bool twoOfOneURL : {false, true}) {
    SCOPED_TRACE(twoOfOneURL ? "two jobs of one URL" : "one job");
    // Each case its own targets, and its own manager.
    const std::uint32_t base = twoOfOneURL ? 100 : 0;
    std::vector<T> waiting = {Indexed(base + 1, "http://h/same" + std::to_string(base))};
    if (twoOfOneURL) {
      waiting.push_back(Indexed(base + 2, "http://h/same" + std::to_string(base)));
    }
    Make();
    downloader.calls.clear();
    downloader.stops.clear();
    manager->RequestDownloads({Indexed(base + 11), Indexed(base + 12)}, QueueMode::kNormal,
                              Key("127.1.0.2"));
    manager->DoWork();
    ASSERT_EQ(Started().size(), 2u);
    manager->RequestDownloads(waiting, QueueMode::kNormal, Key("127.0.0.2"));
    manager->RequestDownloads({Indexed(base + 13)}, QueueMode::kNormal, Key("127.1.0.2"));
    manager->DoWork();
    EXPECT_THAT(Started(), ElementsAre(Text(Indexed(base + 11)), Text(Indexed(base + 12)),
                                       Text(waiting.front()), Text(Indexed(base + 13))));
  }
}

// A job admitted into a place that a take-back frees starts only within the bound as it stands
// when that place frees: lowered meanwhile, the job waits until the jobs running are below it.
TEST_F(ServiceDownloadManagerTest, AGrantedJobWaitsForTheBoundLoweredMeanwhile) {
  settings.maxDownloadJobs = 4;
  Make();
  const std::vector<T> flood = {Indexed(1), Indexed(2), Indexed(3), Indexed(4), Indexed(5)};
  manager->RequestDownloads(flood, QueueMode::kNormal, Key("127.0.0.2"));
  manager->DoWork();
  manager->RequestDownloads({Indexed(101), Indexed(102)}, QueueMode::kNormal, Key("127.1.0.2"));
  manager->DoWork();
  std::vector<T> stopped;
  for (std::size_t i = 0; i < downloader.calls.size(); ++i) {
    if (IsStopped(*downloader.stops[i])) {
      stopped.push_back(flood[i]);
    }
  }
  ASSERT_EQ(stopped.size(), 2u);
  settings.maxDownloadJobs = 2;
  for (const T& target : stopped) {
    manager->DownloadSuspended(target);
  }
  for (int round = 0; round < 3; ++round) {
    manager->DoWork();
    EXPECT_EQ(manager->InProgressCount(), 2u);
    EXPECT_EQ(Started().size(), 4u);
  }
  settings.maxDownloadJobs = 4;
  manager->DoWork();
  EXPECT_EQ(manager->InProgressCount(), 4u);
  const std::vector<std::string> started = Started();
  EXPECT_THAT(std::vector<std::string>(started.begin() + 4, started.end()),
              ElementsAre(Text(Indexed(101)), Text(Indexed(102))));
}

TEST_F(ServiceDownloadManagerTest, ALimitOfZeroStartsNothingAndTheDefaultEverything) {
  const std::vector<T> five = {Indexed(1), Indexed(2), Indexed(3), Indexed(4), Indexed(5)};
  settings.maxDownloadJobs = 0;
  Make().RequestDownloads(five, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), IsEmpty());
  EXPECT_EQ(plugins.startBatches, 0);
  EXPECT_EQ(QueueTexts().size(), 5u);

  settings.maxDownloadJobs = 4294967295u;
  manager->DoWork();
  EXPECT_EQ(Started().size(), 5u);
  EXPECT_EQ(plugins.startBatches, 1);
}

TEST_F(ServiceDownloadManagerTest, ATargetWithoutADigestNeverGoesToAPlugin) {
  plugins.pluginSchemes = {"ftp:"};
  const T withoutDigest = Indexed(1, "ftp://h/a");
  const T withDigest = Hashed(2, "ftp://h/b");
  Make().RequestDownloads({withoutDigest, withDigest}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(withoutDigest)));
  EXPECT_THAT(plugins.batched, ElementsAre(Text(withDigest)));
}

TEST_F(ServiceDownloadManagerTest, DownloadsOfOneURLOrDigestRunOneAfterTheOther) {
  const T first = Indexed(1, "http://h/same");
  const T second = Indexed(2, "http://h/same");
  const T third = Dynamic(kSHA1A, "http://h/one");
  const T fourth = T::Dynamic(18, SHA1Hex(kSHA1A), 10, UText<UTF8>("http://h/two"));
  Make().RequestDownloads({first, second, third, fourth}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(first), Text(third)));

  manager->DownloadSuspended(first);
  manager->DownloadSuspended(third);
  manager->DoWork();  // the results are handled after this round's starts
  EXPECT_EQ(Started().size(), 2u);
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(first), Text(third), Text(second), Text(fourth)));
}

TEST_F(ServiceDownloadManagerTest, PluginDownloadsCountAgainstTheLimit) {
  plugins.pluginSchemes = {"ftp:"};
  settings.maxDownloadJobs = 2;
  // Queued in the order of their digests.
  const T viaPlugin = Hashed(1, "ftp://h/a", SHA1Digit('1'));
  const T second = Hashed(2, "", SHA1Digit('2'));
  const T third = Hashed(3, "", SHA1Digit('3'));
  Make().RequestDownloads({viaPlugin, second, third}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(plugins.batched, ElementsAre(Text(viaPlugin)));
  EXPECT_THAT(Started(), ElementsAre(Text(second)));
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(third)));
  EXPECT_EQ(plugins.startBatches, 1);
  // A plug-in's job cannot be stopped: a turn takes the relay's own transfer instead.
  manager->RequestDownloads({Hashed(4, "", SHA1Digit('4'))}, QueueMode::kNormal, Key("127.1.0.2"));
  clock.Advance(2 * DownloadJobTable::kJobTurn);
  manager->DoWork();
  ASSERT_EQ(downloader.stops.size(), 1u);
  EXPECT_TRUE(IsStopped(*downloader.stops[0]));
}

struct QueueCase {
  std::string name;
  std::optional<Status> status;
  Time age;
  QueueMode mode;
  bool queued;
};

TEST_F(ServiceDownloadManagerTest, QueuesByStatusAndMode) {
  settings.maxDownloadJobs = 0;
  Make();
  const std::vector<QueueCase> cases = {
      {"no row", std::nullopt, 0, QueueMode::kNormal, true},
      {"failed 9 minutes ago", Status::kFailed, 9 * kMinute, QueueMode::kNormal, false},
      {"failed 9 minutes ago, retry now", Status::kFailed, 9 * kMinute, QueueMode::kRetryNow, true},
      {"failed 10 minutes ago", Status::kFailed, 10 * kMinute, QueueMode::kNormal, true},
      {"failed in the future", Status::kFailed, -kMinute, QueueMode::kNormal, true},
      {"completed", Status::kCompleted, 0, QueueMode::kNormal, true},
      {"downloading", Status::kDownloading, 0, QueueMode::kRetryNow, false},
      {"queued", Status::kQueued, 0, QueueMode::kRetryNow, false},
      {"suspended", Status::kSuspended, 0, QueueMode::kNormal, true},
      // Asked of the parent: fetched as the parent says it has it, or once the retry is due.
      {"submitted", Status::kRequestSubmitted, 0, QueueMode::kNormal, false},
      {"submitted, retry now", Status::kRequestSubmitted, 0, QueueMode::kRetryNow, true},
      {"submitted 10 minutes ago", Status::kRequestSubmitted, 10 * kMinute, QueueMode::kNormal,
       true},
  };
  std::uint32_t index = 0;
  for (const QueueCase& test : cases) {
    SCOPED_TRACE(test.name);
    const T target = Indexed(++index);
    if (test.status) {
      SetRow(target, *test.status, clock.WallMicroseconds() - test.age);
    }
    manager->RequestDownloads({target}, test.mode);
    manager->DoWork();
    const std::vector<std::string> queue = QueueTexts();
    EXPECT_EQ(std::count(queue.begin(), queue.end(), Text(target)), test.queued ? 1 : 0);
  }

  // A miss of a target asked of a parent that did not answer the last request is fetched at once:
  // nothing else would fetch it before the retry interval.
  const T unanswered = Indexed(++index);
  SetRow(unanswered, Status::kRequestSubmitted, clock.WallMicroseconds());
  upstream.answering = false;
  manager->RequestDownloads({unanswered}, QueueMode::kNormal);
  manager->DoWork();
  upstream.answering = true;
  EXPECT_THAT(QueueTexts(), Contains(Text(unanswered)));

  // A completed URL request is never queued again; a queued target not twice.
  const T urlRequest = T::URLRequest(9);
  SetRow(urlRequest, Status::kCompleted, clock.WallMicroseconds());
  const std::size_t before = QueueTexts().size();
  manager->RequestDownloads({urlRequest, Indexed(1)}, QueueMode::kRetryNow);
  manager->DoWork();
  const std::vector<std::string> queue = QueueTexts();
  EXPECT_EQ(queue.size(), before);
  EXPECT_EQ(std::count(queue.begin(), queue.end(), Text(Indexed(1))), 1);
}

TEST_F(ServiceDownloadManagerTest, AsksTheParentByStatus) {
  struct SubmitCase {
    std::optional<Status> status;
    Time age;
    bool submitted;
  };
  const std::vector<SubmitCase> cases = {
      {std::nullopt, 0, true},
      {Status::kNew, 0, true},
      {Status::kRequestSubmitted, 9 * kMinute, false},
      {Status::kRequestSubmitted, 10 * kMinute, true},
      {Status::kDownloading, 0, false},
      {Status::kCompleted, 0, true},
      {Status::kFailed, 9 * kMinute, false},
      {Status::kFailed, -kMinute, true},
      {Status::kQueued, 0, false},
      {Status::kSuspended, 0, false},
  };
  Make();
  std::vector<T> targets;
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    const T target = T::URLRequest(100 + i);
    targets.push_back(target);
    if (cases[i].status) {
      SetRow(target, *cases[i].status, clock.WallMicroseconds() - cases[i].age);
    }
    if (cases[i].submitted) {
      expected.push_back(Text(target));
    }
  }
  HandOverRequest(targets);
  manager->DoWork();
  EXPECT_EQ(upstream.requested, expected);
  EXPECT_EQ(StatusOf(targets[0]), "REQUEST_SUBMITTED");
  EXPECT_EQ(StatusOf(targets[4]), "DOWNLOADING");
}

// A round takes a bounded step of what waits, so that a flood of targets never holds the gather
// loop: whole requests up to what one request to the parent carries, and as many queue requests;
// the next round takes the next step. Each round has the transfers' failures said once.
TEST_F(ServiceDownloadManagerTest, EachRoundTakesOneStepOfTheWaitingTargets) {
  settings.maxDownloadJobs = 0;
  Make();
  const auto urlRequests = [](std::uint32_t first, std::uint32_t count) {
    std::vector<T> targets;
    for (std::uint32_t action = first; action < first + count; ++action) {
      targets.push_back(T::URLRequest(action));
    }
    return targets;
  };
  const std::uint32_t request = kMostDownloadRequestTargets * 2 / 5;
  for (std::uint32_t i = 0; i < 3; ++i) {
    HandOverRequest(urlRequests(1000 + i * request, request));
  }
  manager->RequestDownloads(urlRequests(100'000, kMostDownloadRequestTargets * 3 / 2),
                            QueueMode::kNormal);
  manager->DoWork();
  EXPECT_EQ(upstream.requested.size(), 2 * request);
  EXPECT_EQ(QueueTexts().size(), kMostDownloadRequestTargets);
  EXPECT_EQ(downloader.roundsSaid, 1);
  manager->DoWork();
  EXPECT_EQ(upstream.requested.size(), 3 * request);
  EXPECT_EQ(QueueTexts().size(), kMostDownloadRequestTargets * 3 / 2);
  EXPECT_EQ(downloader.roundsSaid, 2);
}

// A child's miss of a target asked of the parent fetches nothing: the parent gets it (from its
// own parent or the origin), and the relay fetches it from the parent's mirror once the parent
// says it has it, so the origin is asked once down the tree and no fetch reaches the parent before
// the request. A miss once the retry interval passed without the parent's word fetches it.
TEST_F(ServiceDownloadManagerTest, AChildsMissOfATargetAskedOfTheParentWaitsForTheParent) {
  for (const bool parentAnswers : {true, false}) {
    SCOPED_TRACE(parentAnswers ? "the parent has it" : "the parent says nothing");
    Make();
    downloader.calls.clear();
    const T target = T::URLRequest(parentAnswers ? 77 : 78);
    HandOverRequest({target}, {}, "127.1.0.2");
    manager->RequestDownloads({target}, QueueMode::kNormal);
    manager->DoWork();
    EXPECT_THAT(upstream.requested, Contains(Text(target)));
    manager->RequestDownloads({target}, QueueMode::kNormal);
    manager->DoWork();
    EXPECT_THAT(Started(), IsEmpty());
    if (parentAnswers) {
      manager->RequestDownloads({target}, QueueMode::kRetryNow);
    } else {
      clock.Advance(settings.retryInterval);
      manager->RequestDownloads({target}, QueueMode::kNormal);
    }
    manager->DoWork();
    EXPECT_THAT(Started(), ElementsAre(Text(target)));
  }
}

// A relay without a parent fetches what a child asks at once, itself, and a miss of what was
// asked of a parent it no longer has too: there is no word to wait for.
TEST_F(ServiceDownloadManagerTest, ARelayWithoutAParentFetchesWhatItIsAskedAtOnce) {
  Make();
  const T asked = Indexed(1);
  const T askedBefore = Indexed(2);
  SetRow(askedBefore, Status::kRequestSubmitted, clock.WallMicroseconds());
  upstream.hasParent = false;
  HandOverRequest({asked});
  manager->RequestDownloads({askedBefore}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(upstream.requested, IsEmpty());
  EXPECT_THAT(Started(), ::testing::UnorderedElementsAre(Text(asked), Text(askedBefore)));
}

// A child asks its parent for four targets and the parent answers "Available" for each at once:
// the word, handed over before the next round, ends the asking before that round asks again.
TEST_F(ServiceDownloadManagerTest, AWordHandedOverEndsTheAskingBeforeTheNextAsk) {
  Make();
  const std::vector<T> four = {Indexed(1), Indexed(2), Indexed(3), Indexed(4)};
  HandOverRequest(four);
  manager->DoWork();
  // The answer comes on the request's thread, after the round.
  manager->RequestDownloads(four, QueueMode::kRetryNow);
  for (int second = 0; second < 20; ++second) {
    clock.Advance(kMicrosecondsPerSecond);
    manager->DoWork();
  }
  EXPECT_EQ(upstream.requested.size(), four.size());
  EXPECT_EQ(Started().size(), four.size());
}

// A cached target that a request recorded as completed is pinged to the children; one that the
// cache lost before the round is queued to be fetched again.
TEST_F(ServiceDownloadManagerTest, CachedTargetsOfARequestArePingedOrFetchedAgain) {
  CacheBytes("cached", "0123456789");
  const std::vector<DownloadCacheEntry> entries = cache.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const T cached = T::Dynamic(17, entries[0].sha1, 10, UText<UTF8>("http://h/c"));
  const T lost = Dynamic(kSHA1B, "http://h/lost");
  Make();
  HandOverRequest({}, {cached, lost});
  manager->DoWork();
  EXPECT_THAT(notifications.Notifications(),
              ElementsAre("NotifyDynamicDownload sha1:" + entries[0].sha1.ToHexStdString()));
  EXPECT_EQ(StatusOf(cached), "COMPLETED");
  EXPECT_THAT(Started(), ElementsAre(Text(lost)));
}

TEST_F(ServiceDownloadManagerTest, LogsTheRetryCountOfADueRetryOnly) {
  LogManagerRecording log({kDebugChannel});
  settings.maxDownloadJobs = 0;
  const T failed = Indexed(1);
  SetRow(failed, Status::kFailed, clock.WallMicroseconds() - 10 * kMinute, 2);
  const T requested = Indexed(2);
  SetRow(requested, Status::kFailed, clock.WallMicroseconds(), 2);
  Make().RequestDownloads({requested}, QueueMode::kRetryNow);
  manager->DoWork();
  const std::vector<std::string> lines = log.Messages();
  EXPECT_THAT(lines, Contains("Queueing download: {" + Text(requested) + "}"));
  EXPECT_THAT(lines, Contains("Queueing download (retry #3): {" + Text(failed) + "}"));
}

TEST_F(ServiceDownloadManagerTest, ACachedTargetCompletesWithoutATransfer) {
  LogManagerRecording log({kDebugChannel});
  CacheBytes("cached", "0123456789");
  const std::vector<DownloadCacheEntry> entries = cache.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const T target = T::Dynamic(17, entries[0].sha1, 10, UText<UTF8>("http://h/c"));
  Make().RequestDownloads({target}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), IsEmpty());
  EXPECT_EQ(StatusOf(target), "COMPLETED");
  EXPECT_EQ(manager->InProgressCount(), 0u);
  EXPECT_THAT(notifications.Notifications(),
              ElementsAre("NotifyDynamicDownload sha1:" + entries[0].sha1.ToHexStdString()));
  EXPECT_THAT(log.Messages(), Contains("Download is already cached on disk."));
}

TEST_F(ServiceDownloadManagerTest, WritesEachKindToItsFileAndRecordsAFailedStart) {
  const T urlRequest = T::URLRequest(17);
  const T indexed = Indexed(2);
  const T dynamic = Dynamic(kSHA1A);
  Make().RequestDownloads({urlRequest, indexed, dynamic}, QueueMode::kNormal);
  manager->DoWork();
  std::vector<std::string> files;
  for (const DownloadCall& call : downloader.calls) {
    files.push_back(call.file.substr(call.file.find("ActiveDownloads/")));
  }
  EXPECT_THAT(files, ::testing::UnorderedElementsAre("ActiveDownloads/urlrequest_17",
                                                     "ActiveDownloads/indexed_17_2",
                                                     "ActiveDownloads/dynamic_" + kSHA1A));

  downloader.failure = "no thread";
  const T refused = Indexed(3);
  manager->RequestDownloads({refused}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_EQ(StatusOf(refused), "FAILED");
  EXPECT_EQ(ErrorText(refused), "Error starting download: no thread");
  EXPECT_EQ(manager->InProgressCount(), 3u);
}

TEST_F(ServiceDownloadManagerTest, APresentWhitelistKeepsChildChosenURLsToTheParentsMirror) {
  plugins.pluginSchemes = {"http:"};
  const T bad = Dynamic(kSHA1A, "http://bad.example/x");
  const T good = Dynamic(kSHA1B, "http://good.example/x");
  const T indexed = Hashed(1, "http://bad.example/y", SHA1Digit('c'));

  // Without the file nothing is refused.
  Make().RequestDownloads({bad}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(plugins.batched, ElementsAre(Text(bad)));

  WriteFile(scratch.Path("config/DownloadWhitelist.txt"), "^http://good\\.example/.*\n");
  manager->DownloadSuspended(bad);
  manager->DoWork();  // handles the result, reloads the whitelist
  plugins.batched.clear();
  // The action's list held here gives the indexed download's URL.
  HoldList({indexed});
  manager->RequestDownloads({bad, good, indexed}, QueueMode::kRetryNow);
  manager->DoWork();
  ASSERT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(downloader.calls[0].target, Text(bad));
  EXPECT_EQ(downloader.calls[0].ownURL, OwnURLUse::kRefused);
  EXPECT_THAT(plugins.batched, ::testing::UnorderedElementsAre(Text(good), Text(indexed)));
}

// What a transfer may do with a download's own URL: one that a client chose, a dynamic or an
// indexed download's outside the action lists held here, is fetched off this machine only without
// the whitelist, anywhere once the whitelist names it (a loopback URL included), not at all while
// the whitelist does not; a URL that the action's list held here gives, anywhere. An indexed
// target whose index the list gives with another URL is a client's.
TEST_F(ServiceDownloadManagerTest, AClientsURLReachesThisMachineOnlyWhereTheWhitelistNamesIt) {
  struct Case {
    const char* whitelist;  // none: no file
    T target;
    std::vector<T> list;  // action 17's list held here; none: not held
    OwnURLUse expected;
  };
  const std::string loopback = "^http://127\\.0\\.0\\.1:8080/.*\n";
  const T metadata = Indexed(1, "http://169.254.169.254/y");
  const Case cases[] = {
      {nullptr, Dynamic(kSHA1A, "http://127.0.0.1:8080/x"), {}, OwnURLUse::kOffThisMachine},
      {nullptr, Dynamic(kSHA1A, "http://10.1.2.3/x"), {}, OwnURLUse::kOffThisMachine},
      {nullptr, Indexed(1, "http://127.0.0.1/y"), {}, OwnURLUse::kOffThisMachine},
      {nullptr, Indexed(1, "http://[::127.0.0.1]/y"), {}, OwnURLUse::kOffThisMachine},
      {nullptr, Indexed(1, "http://127.0.0.1/y"), {Indexed(1, "http://127.0.0.1/y")},
       OwnURLUse::kAnywhere},
      {nullptr, Indexed(1, "http://127.0.0.1/y"), {Indexed(1, "http://h/y")},
       OwnURLUse::kOffThisMachine},
      {loopback.c_str(), Dynamic(kSHA1A, "http://127.0.0.1:8080/x"), {}, OwnURLUse::kAnywhere},
      {loopback.c_str(), Dynamic(kSHA1A, "http://169.254.169.254/x"), {}, OwnURLUse::kRefused},
      {loopback.c_str(), metadata, {metadata}, OwnURLUse::kAnywhere},
      {loopback.c_str(), metadata, {}, OwnURLUse::kRefused},
      {loopback.c_str(), Indexed(1, "http://127.0.0.1:8080/y"), {}, OwnURLUse::kAnywhere},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(Text(test.target) + (test.whitelist ? " with a whitelist" : "") +
                 (test.list.empty() ? "" : " listed"));
    std::filesystem::remove(scratch.Path("config/DownloadWhitelist.txt"));
    if (test.whitelist != nullptr) {
      WriteFile(scratch.Path("config/DownloadWhitelist.txt"), test.whitelist);
    }
    Make();
    downloader.calls.clear();
    state.DeleteAll();
    if (!test.list.empty()) {
      HoldList(test.list);
    }
    manager->RequestDownloads({test.target}, QueueMode::kNormal);
    manager->DoWork();
    ASSERT_EQ(downloader.calls.size(), 1u);
    EXPECT_EQ(downloader.calls[0].ownURL, test.expected);
  }
}

// Once the relay holds an action's list, an index the list does not give is no download of the
// action: a child's request does not record it nor does a queue request queue it, so that no URL
// a client names passes for the list's; the list's indexes are recorded and queued as before.
TEST_F(ServiceDownloadManagerTest, AnIndexOutsideAHeldListIsNeitherRecordedNorQueued) {
  Make();
  const T listed = Indexed(1, "http://h/listed");
  HoldList({listed});
  const T outside = Indexed(2, "http://127.0.0.1/y");
  const T otherURL = Indexed(1, "http://127.0.0.1/y");
  HandOverRequest({outside, otherURL});
  manager->RequestDownloads({outside}, QueueMode::kRetryNow);
  manager->DoWork();
  EXPECT_EQ(StatusOf(outside), "none");
  EXPECT_THAT(upstream.requested, ElementsAre(Text(otherURL)));
  EXPECT_THAT(Started(), IsEmpty());
  manager->RequestDownloads({otherURL}, QueueMode::kRetryNow);
  manager->DoWork();
  ASSERT_THAT(Started(), ElementsAre(Text(otherURL)));
  EXPECT_EQ(downloader.calls[0].ownURL, OwnURLUse::kOffThisMachine);
}

// A download its own URL's judge refused comes back in the round after the whitelist file
// changed, whatever its retries, and not before; a download failed otherwise waits for its retry.
// A refusal is said once per host until the whitelist changes, naming the URL, the file and a
// line to write in it; a restart with the file there brings back what was refused before.
TEST_F(ServiceDownloadManagerTest, AWhitelistChangeBringsBackWhatItRefusedAtTheNextRound) {
  LogManagerRecording log({kCriticalChannel});
  const std::string path = scratch.Path("config/DownloadWhitelist.txt");
  const T refused = Dynamic(kSHA1A, "http://127.0.6.1:8080/x?token=s");
  const T sameHost = Dynamic(kSHA1B, "http://127.0.6.1:8081/z");
  const T other = Dynamic(SHA1Digit('c'), "http://h/o");
  const DownloadErrorRecord refusal{0, CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)};
  Make().RequestDownloads({refused, sameHost, other}, QueueMode::kNormal);
  manager->DoWork();
  ASSERT_EQ(Started().size(), 3u);
  manager->DownloadFailed(refused, refusal);
  manager->DownloadFailed(sameHost, refusal);
  manager->DownloadFailed(other, DownloadErrorRecord{2, CopiedUString<UTF8>("404")});
  manager->DoWork();
  for (int i = 0; i < 5; ++i) {
    state.IncrementRetryCount(refused);
  }
  for (int second = 0; second < 60; ++second) {
    clock.Advance(kMicrosecondsPerSecond);
    manager->DoWork();
  }
  EXPECT_EQ(Started().size(), 3u);
  const std::string said =
      "Downloads: the URL http://127.0.6.1:8080/x that a client named was not fetched: it leads "
      "to this machine, a loopback or a link-local address; to have it fetched, write in the "
      "download whitelist " + path + " a line that matches the whole URL (one regular expression "
      "a line), such as http://127\\.0\\.6\\.1:8080/.*";
  EXPECT_THAT(log.Messages(), ElementsAre(said));

  WriteFile(path, "^http://127\\.0\\.6\\.1:808[01]/.*\n");
  manager->DoWork();  // the change
  manager->DoWork();  // the round after
  EXPECT_THAT(Started(), ElementsAre(Text(refused), Text(sameHost), Text(other), Text(refused),
                                     Text(sameHost)));
  EXPECT_EQ(downloader.calls[3].ownURL, OwnURLUse::kAnywhere);
  EXPECT_EQ(StatusOf(other), "FAILED");

  // Refused again after the change: said again, once for the host.
  manager->DownloadFailed(refused, refusal);
  manager->DownloadFailed(sameHost, refusal);
  manager->DoWork();
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_THAT(log.Messages()[1], HasSubstr("not fetched: the download whitelist does not name it"));

  manager->Stop();
  Make();
  manager->DoWork();
  manager->DoWork();
  EXPECT_EQ(Started().size(), 7u);
}

// A whitelist file that fails to load (a folder in its place) restricts, and is read again every
// round: what was refused comes back once as it appears, not every round, and once more when a
// file that loads takes its place.
TEST_F(ServiceDownloadManagerTest, AWhitelistThatFailsToLoadBringsBackWhatItRefusedOnce) {
  LogManagerRecording log({kCriticalChannel});
  const std::string path = scratch.Path("config/DownloadWhitelist.txt");
  const T refused = Dynamic(kSHA1A, "http://127.0.6.1:8080/x");
  const DownloadErrorRecord refusal{0, CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)};
  const auto refuse = [&] {
    manager->DownloadFailed(refused, refusal);
    manager->DoWork();
  };
  Make().RequestDownloads({refused}, QueueMode::kNormal);
  manager->DoWork();
  refuse();
  std::filesystem::create_directory(path);
  for (int round = 0; round < 5; ++round) {
    clock.Advance(kMicrosecondsPerSecond);
    manager->DoWork();
  }
  ASSERT_EQ(Started().size(), 2u);
  EXPECT_EQ(downloader.calls[1].ownURL, OwnURLUse::kRefused);
  refuse();
  for (int round = 0; round < 5; ++round) {
    clock.Advance(kMicrosecondsPerSecond);
    manager->DoWork();
  }
  EXPECT_EQ(Started().size(), 2u);
  std::filesystem::remove(path);
  WriteFile(path, "http://127\\.0\\.6\\.1:8080/.*\n");
  manager->DoWork();
  manager->DoWork();
  ASSERT_EQ(Started().size(), 3u);
  EXPECT_EQ(downloader.calls[2].ownURL, OwnURLUse::kAnywhere);
}

struct ResultsTest : ServiceDownloadManagerTest {
  // Started in one round.
  void StartAll(const std::vector<T>& targets) {
    if (!manager) {
      Make();
    }
    manager->RequestDownloads(targets, QueueMode::kNormal);
    manager->DoWork();
  }
};

TEST_F(ResultsTest, ASizeFailureFailsTheDownloadWithoutAPing) {
  const T target = Dynamic(kSHA1A);
  StartAll({target});
  WriteDownload(target, "0123456789");
  const T shortFile = T::Dynamic(17, SHA1Hex(kSHA1B), 11, UText<UTF8>("http://h/s"));
  StartAll({shortFile});
  WriteDownload(shortFile, "0123456789");
  manager->DownloadSucceeded(shortFile, std::nullopt);
  manager->DoWork();
  EXPECT_EQ(StatusOf(shortFile), "FAILED");
  EXPECT_EQ(state.GetState(shortFile)->error->kind, 2u);
  EXPECT_THAT(ErrorText(shortFile),
              HasSubstr("Error processing completed download: Requested s"));
  EXPECT_THAT(notifications.Notifications(), IsEmpty());
}

TEST_F(ResultsTest, EachOutcomeReachesItsStatus) {
  const std::vector<DownloadCacheEntry> none = cache.Entries();
  ASSERT_TRUE(none.empty());
  const std::string bytes = "0123456789";
  WriteFile(scratch.Path("probe"), bytes);
  const MappedHashes pair = MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr);
  const T good = T::Dynamic(17, pair.SHA1(), 10, UText<UTF8>("http://h/g"));
  const T suspended = Dynamic(kSHA1B, "http://h/s");
  const T orphan = Indexed(4);
  StartAll({good, suspended, orphan});
  const FileLocation goodFile = WriteDownload(good, bytes);
  const FileLocation orphanFile = WriteDownload(orphan, bytes);
  state.DeleteUpdatedBefore(clock.WallMicroseconds() + kMicrosecondsPerSecond * 2);
  SetRow(good, Status::kDownloading, clock.WallMicroseconds());
  SetRow(suspended, Status::kDownloading, clock.WallMicroseconds());
  manager->DownloadSucceeded(good, std::nullopt);
  manager->DownloadSuspended(suspended);
  manager->DownloadFailed(orphan, DownloadErrorRecord{2, CopiedUString<UTF8>("gone")});
  manager->DoWork();
  EXPECT_EQ(StatusOf(good), "COMPLETED");
  EXPECT_FALSE(FileItem().Find(goodFile));
  EXPECT_THAT(notifications.Notifications(),
              ElementsAre("NotifyDynamicDownload sha1:" + pair.SHA1().ToHexStdString()));
  EXPECT_EQ(StatusOf(suspended), "SUSPENDED");
  EXPECT_EQ(StatusOf(orphan), "none");
  EXPECT_FALSE(FileItem().Find(orphanFile));
  EXPECT_EQ(manager->InProgressCount(), 0u);
}

TEST_F(ResultsTest, AFailedPluginDownloadIsTriedOnceWithoutPlugin) {
  LogManagerRecording log({kDebugChannel});
  plugins.pluginSchemes = {"http:"};
  const T target = Hashed(1);
  const DownloadErrorRecord pluginError{2, CopiedUString<UTF8>("M")};
  StartAll({target});
  ASSERT_THAT(plugins.batched, ElementsAre(Text(target)));
  manager->DownloadFailed(target, pluginError);
  manager->DoWork();
  EXPECT_THAT(log.Messages(), Contains("Plugin download failed: " + Text(target) +
                                       "\r\nReason: M\r\nAttempting download without plugin"));
  EXPECT_THAT(Started(), ElementsAre(Text(target)));
  EXPECT_EQ(manager->InProgressCount(), 1u);
  EXPECT_EQ(StatusOf(target), "DOWNLOADING");

  // The retry fails too: the plug-in's error is what stays.
  manager->DownloadFailed(target, DownloadErrorRecord{2, CopiedUString<UTF8>("other")});
  manager->DoWork();
  EXPECT_EQ(StatusOf(target), "FAILED");
  EXPECT_EQ(ErrorText(target), "M");
  EXPECT_EQ(manager->InProgressCount(), 0u);
}

TEST_F(ResultsTest, APluginFailureDuringStopFailsAtOnce) {
  plugins.pluginSchemes = {"http:"};
  const T target = Hashed(1);
  StartAll({target});
  manager->DownloadFailed(target, DownloadErrorRecord{2, CopiedUString<UTF8>("M")});
  stop.Set();
  manager->Stop();
  EXPECT_EQ(StatusOf(target), "FAILED");
  EXPECT_EQ(ErrorText(target), "M");
  EXPECT_EQ(downloader.calls.size(), 0u);
}

TEST_F(ResultsTest, ThreeFilesOfAnActionGiveOnePingOnceAllAreCached) {
  const std::vector<std::string> contents = {"one", "two", "three"};
  std::vector<T> listed;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    listed.push_back(Indexed(i));
  }
  state.ReplaceActionDownloads(17, listed);
  SetRow(T::URLRequest(17), Status::kCompleted, clock.WallMicroseconds());
  StartAll(listed);
  for (std::uint32_t i = 0; i < 3; ++i) {
    WriteDownload(listed[i], contents[i]);
    manager->DownloadSucceeded(listed[i], std::nullopt);
  }
  manager->DoWork();
  EXPECT_THAT(notifications.Notifications(), ElementsAre("NotifyDownloadAvailable 17"));

  // A fourth completion (from the cache) within 600 s sends nothing more.
  clock.Advance(599 * kMicrosecondsPerSecond);
  manager->RequestDownloads({listed[0]}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_EQ(StatusOf(listed[0]), "COMPLETED");
  EXPECT_EQ(downloader.calls.size(), 3u);
  EXPECT_EQ(notifications.Notifications().size(), 1u);
}

// A ping time that lies in the future (the wall clock set back) is due at once.
TEST_F(ResultsTest, ADigestIsPingedAgainOnlyAfter600SecondsOrAClockSetBack) {
  WriteFile(scratch.Path("probe"), "abc");
  const OpenSSLHashValue sha1 = MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr).SHA1();
  const T first = T::Dynamic(17, sha1, 3, UText<UTF8>("http://h/1"));
  StartAll({first});
  WriteDownload(first, "abc");
  manager->DownloadSucceeded(first, std::nullopt);
  manager->DoWork();
  ASSERT_EQ(notifications.Notifications().size(), 1u);
  // Later targets of the digest complete from the cache, each a completion that may ping.
  clock.Advance(599 * kMicrosecondsPerSecond);
  StartAll({T::Dynamic(18, sha1, 3, UText<UTF8>("http://h/2"))});
  EXPECT_EQ(notifications.Notifications().size(), 1u);
  clock.Advance(1 * kMicrosecondsPerSecond);
  StartAll({T::Dynamic(19, sha1, 3, UText<UTF8>("http://h/3"))});
  EXPECT_EQ(notifications.Notifications().size(), 2u);
  clock.SetWall(clock.WallMicroseconds() - 3600 * kMicrosecondsPerSecond);
  StartAll({T::Dynamic(20, sha1, 3, UText<UTF8>("http://h/4"))});
  EXPECT_EQ(notifications.Notifications().size(), 3u);
}

}  // namespace

namespace {

struct ListsTest : ServiceDownloadManagerTest {
  const T urlRequest = T::URLRequest(17);
  void FinishURLRequest(const std::string& list) {
    WriteDownload(urlRequest, list);
    manager->DownloadSucceeded(urlRequest, std::nullopt);
    manager->DoWork();
  }
};

TEST_F(ListsTest, AListReplacesAndQueuesTheActionsDownloadsAndDropsItsPendingRequests) {
  LogManagerRecording log({kDebugChannel});
  settings.maxDownloadJobs = 1;
  Make().RequestDownloads({urlRequest}, QueueMode::kNormal);
  manager->DoWork();
  const T pending = Dynamic(kSHA1A);
  manager->RequestDownloads({pending}, QueueMode::kNormal);
  manager->DoWork();
  ASSERT_THAT(QueueTexts(), ElementsAre(Text(pending)));
  manager->RequestDownloads({Dynamic(kSHA1B)}, QueueMode::kNormal);  // taken in the same round
  settings.maxDownloadJobs = 0;
  FinishURLRequest("+\r\n17\r\nhttp://h/a\r\nsha1:" + kSHA1A + "\r\nhttp://h/b\r\nsha1:" + kSHA1B +
                   "\r\n");
  const T first = T::Indexed(17, 1, UText<UTF8>("http://h/a"), SHA1Hex(kSHA1A));
  const T second = T::Indexed(17, 2, UText<UTF8>("http://h/b"), SHA1Hex(kSHA1B));
  EXPECT_EQ(StatusOf(urlRequest), "COMPLETED");
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(first), Text(second)));
  EXPECT_EQ(StatusOf(first), "QUEUED");
  const std::vector<std::string> lines = log.Messages();
  const auto at = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const std::string changed = "} changed from no state to NEW";
  EXPECT_LT(at("DownloadState: download {" + Text(first) + changed),
            at("DownloadState: download {" + Text(second) + changed));
  EXPECT_LT(at("DownloadState: download {" + Text(second) + changed),
            at("Queueing download: {" + Text(first) + "}"));
}

// A list the parent has not made yet fails the URL request, which the retries pick up again,
// instead of leaving it DOWNLOADING until a restart.
TEST_F(ListsTest, AListNotReadyFailsTheURLRequestForARetry) {
  Make().RequestDownloads({urlRequest}, QueueMode::kNormal);
  manager->DoWork();
  settings.maxDownloadJobs = 0;
  FinishURLRequest("-\r\n17\r\n");
  EXPECT_EQ(StatusOf(urlRequest), "FAILED");
  EXPECT_EQ(ErrorText(urlRequest), "Download list of action 17 is not ready");
  EXPECT_THAT(QueueTexts(), IsEmpty());
  clock.Advance(settings.retryInterval);
  manager->DoWork();
  EXPECT_THAT(QueueTexts(), ElementsAre(Text(urlRequest)));
}

// A record whose row cannot even be read is logged and skipped: the others reach their statuses,
// the count drops by every record taken, and the URL is free for the next round.
TEST_F(ResultsTest, ARecordThatCannotBeReadNeverStrandsTheOthers) {
  LogManagerRecording log({kCriticalChannel});
  settings.maxDownloadJobs = 3;
  const std::vector<T> three = {Indexed(1), Indexed(2), Indexed(3)};
  StartAll(three);
  ASSERT_EQ(manager->InProgressCount(), 3u);
  SQLite::Exec(SQLite::OpenDatabase(settings.GetDownloadStateDatabasePath(), kNoTimeLimit,
                                    UncountedTestRoom()),
               "update INDEXED_DOWNLOADS set RetryCount = 4294967296 where DownloadIndex = 2");
  for (const T& target : three) {
    manager->DownloadSuspended(target);
  }
  manager->DoWork();
  EXPECT_EQ(StatusOf(three[0]), "SUSPENDED");
  EXPECT_EQ(StatusOf(three[2]), "SUSPENDED");
  EXPECT_EQ(manager->InProgressCount(), 0u);
  EXPECT_THAT(log.Messages(), Contains("Error processing completed download: SQLite integer value "
                                       "out of range"));
  const T sameURL = T::Indexed(18, 1, UText<UTF8>("http://h/f2"));
  manager->RequestDownloads({sameURL}, QueueMode::kNormal);
  manager->DoWork();
  EXPECT_THAT(Started(), Contains(Text(sameURL)));
}

TEST_F(ServiceDownloadManagerTest, AStopBetweenStepsEndsTheRoundAndStartsNothing) {
  const T queued = Indexed(1);
  upstream.onRequest = [this] { stop.Set(); };
  Make();
  HandOverRequest({T::URLRequest(17)});
  manager->RequestDownloads({queued}, QueueMode::kNormal);
  manager->DoWork();
  ASSERT_NE(upstream.lastInterruptor, nullptr);
  EXPECT_TRUE(upstream.lastInterruptor->IsStopRequested());
  // The parent is asked after the queue requests, and the stop ends the round before any start.
  EXPECT_EQ(StatusOf(queued), "QUEUED");
  EXPECT_THAT(Started(), IsEmpty());
  EXPECT_EQ(plugins.imports, 0);
}

TEST_F(ServiceDownloadManagerTest, ResetRequestsClearEverythingOnceAndReleaseEveryCaller) {
  std::filesystem::create_directories(scratch.Path("outside"));
  WriteFile(scratch.Path("outside/keep"), "x");
  Make().RequestDownloads({Indexed(1), Indexed(2)}, QueueMode::kNormal);
  manager->DoWork();
  std::filesystem::create_directory_symlink(scratch.Path("outside"),
                                            scratch.Path("downloads/ActiveDownloads/link"));
  Event first;
  Event second;
  manager->RequestReset(first);
  manager->RequestReset(second);
  manager->DoWork();
  EXPECT_EQ(plugins.stopAlls, 1);
  EXPECT_TRUE(first.Wait(0));
  EXPECT_TRUE(second.Wait(0));
  EXPECT_EQ(StatusOf(Indexed(1)), "none");
  EXPECT_EQ(manager->InProgressCount(), 0u);
  EXPECT_EQ(manager->JobNetworksForTest(), 0u);
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("downloads/ActiveDownloads/link")));
  EXPECT_EQ(ReadFile(scratch.Path("outside/keep")), "x");
}

TEST_F(ServiceDownloadManagerTest, StopLeavesRunningAndQueuedDownloadsSuspendedForTheNextStart) {
  TransfersRunUntilStopped();
  settings.maxDownloadJobs = 1;
  const T running = Indexed(1);
  const T waiting = Indexed(2);
  Make().RequestDownloads({running, waiting}, QueueMode::kNormal);
  manager->DoWork();
  manager->Stop();
  EXPECT_EQ(StatusOf(running), "SUSPENDED");
  EXPECT_EQ(StatusOf(waiting), "SUSPENDED");
  EXPECT_EQ(manager->InProgressCount(), 0u);

  Make().Start();
  EXPECT_EQ(StatusOf(running), "QUEUED");
  EXPECT_EQ(StatusOf(waiting), "QUEUED");
}

// The writes of the statements that each became durable on their own: every commit, and every
// write outside a transaction.
std::size_t DurableWrites(const std::vector<std::string>& statements) {
  std::size_t writes = 0;
  bool inTransaction = false;
  for (const std::string& statement : statements) {
    const auto startsWith = [&statement](const char* word) { return statement.starts_with(word); };
    if (startsWith("begin")) {
      inTransaction = true;
    } else if (startsWith("commit") || startsWith("rollback")) {
      writes += startsWith("commit") ? 1 : 0;
      inTransaction = false;
    } else if (!inTransaction &&
               (startsWith("insert") || startsWith("update") || startsWith("delete"))) {
      ++writes;
    }
  }
  return writes;
}

// A stop writes what ran and the 1,000 targets that waited in one durable write, as the next
// start does when it queues them again: a durable write a row made a stop of the relay take 20 s
// on a loaded machine, and 77 s on a busier one.
TEST_F(ServiceDownloadManagerTest, AStopAndTheNextStartWriteAThousandWaitingRowsInOneGo) {
  StatementRecorder statements;
  TransfersRunUntilStopped();
  settings.maxDownloadJobs = 2;
  std::vector<T> targets;
  for (std::uint32_t index = 1; index <= kMostDownloadRequestTargets; ++index) {
    targets.push_back(Indexed(index));
  }
  Make().RequestDownloads(targets, QueueMode::kNormal);
  manager->DoWork();
  ASSERT_EQ(downloader.calls.size(), 2u);
  statements.Take();

  manager->Stop();
  EXPECT_EQ(DurableWrites(statements.Take()), 1u);
  EXPECT_EQ(state.GetSuspendedDownloads().size(), targets.size());
  Make().Start();
  EXPECT_EQ(DurableWrites(statements.Take()), 1u);
  EXPECT_EQ(manager->QueueForTest().size(), targets.size());
}

TEST_F(ServiceDownloadManagerTest, ACutoffDeletesOlderRowsOnceAndAFailureIsLogged) {
  LogManagerRecording log({kCriticalChannel});
  SetRow(Indexed(1), Status::kFailed, clock.WallMicroseconds());
  std::filesystem::create_directories(scratch.Path("downloads/ActionURLs/17"));
  Make();
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("downloads/ActionURLs")));
  clock.Advance(2 * kMicrosecondsPerSecond);
  manager->SetObsoleteCutoff(clock.WallMicroseconds());
  settings.retryLimit = 0;
  manager->DoWork();
  EXPECT_EQ(StatusOf(Indexed(1)), "none");
  SetRow(Indexed(2), Status::kFailed, clock.WallMicroseconds() - 10 * kMicrosecondsPerSecond);
  manager->DoWork();
  EXPECT_EQ(StatusOf(Indexed(2)), "FAILED");  // the cut-off was cleared

  manager->SetObsoleteCutoff(clock.WallMicroseconds());
  SQLite::Exec(SQLite::OpenDatabase(settings.GetDownloadStateDatabasePath(), kNoTimeLimit,
                                    UncountedTestRoom()),
               "drop table DYNAMIC_DOWNLOADS");
  // The due retries fail on the missing table as well and end the round.
  EXPECT_ANY_THROW(manager->DoWork());
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_THAT(log.Messages()[0], HasSubstr("Error deleting obsolete downloads: "));
}

TEST_F(ServiceDownloadManagerTest, ReloadsTheWhitelistWhenItsFileChanges) {
  LogManagerRecording log({kDebugChannel});
  settings.maxDownloadJobs = 0;
  const std::string path = scratch.Path("config/DownloadWhitelist.txt");
  Make();
  WriteFile(path, "^a$\n");
  manager->DoWork();
  FileItem(FileLocation(path)).SetLastWriteTime(clock.WallMicroseconds() - kMinute);
  manager->DoWork();
  manager->DoWork();
  std::filesystem::remove(path);
  manager->DoWork();
  manager->DoWork();
  const std::string reload = "Reloading download whitelist file " + path;
  const std::string cleared = "Download whitelist file no longer exists, clearing cached whitelist";
  std::vector<std::string> seen;
  for (const std::string& line : log.Messages()) {
    if (line == reload || line == cleared) {
      seen.push_back(line);
    }
  }
  EXPECT_THAT(seen, ElementsAre(reload, reload, cleared));
}

}  // namespace

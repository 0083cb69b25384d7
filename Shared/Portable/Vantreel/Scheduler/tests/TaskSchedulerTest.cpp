/*
 * Checks the scheduler's timing, ordering, error handling and shutdown. Most tests register tasks,
 * call Start, then move a fake clock from deadline to deadline and compare the time the periodic
 * thread waits for with a sum worked out by hand. Event tasks are driven by setting real events
 * instead. Callbacks run on scheduler threads, so what they record is guarded by a mutex or
 * atomic, or read after Stop has joined those threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
constexpr std::int64_t kHour = kMicrosecondsPerHour;
// The fake clock's first monotonic reading, 1,000 s; expected deadlines are written as offsets
// from it.
constexpr std::int64_t kStart = 1'000 * kSecond;

// Interval settings held in memory; absent ones give the default.
struct FakeSettings {
  // Needed because the periodic thread reads the values after each run while the test may be
  // changing them.
  std::mutex lock;
  std::map<std::string, std::uint32_t> values;
  IntervalSettingReader Reader() {
    return [this](UText<UTF8> application, UText<UTF8> module, UText<UTF8> variable,
                  std::uint32_t defaultUnits) {
      const std::lock_guard<std::mutex> hold(lock);
      // The key is the three names joined by underscores, as in "VYDRelay_Test_Interval"; Set must
      // be given the same form.
      const auto found = values.find(application.StdString() + "_" + module.StdString() + "_" +
                                     variable.StdString());
      return found != values.end() ? found->second : defaultUnits;
    };
  }
  void Set(const std::string& key, std::uint32_t value) {
    const std::lock_guard<std::mutex> hold(lock);
    values[key] = value;
  }
};

// Runs of a task: the clock reading at each start, and an event set after each run.
struct RunRecord {
  std::mutex lock;
  std::vector<std::int64_t> times;
  Event ran;
  void Add(std::int64_t time) {
    const std::lock_guard<std::mutex> hold(lock);
    times.push_back(time);
    ran.Set();
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::int64_t> Times() {
    const std::lock_guard<std::mutex> hold(lock);
    return times;
  }
};

// The scheduler's clock moves only when the test advances it; WaitUntilWaiting lets the test wait
// until the "PeriodicTasks" thread waits for a deadline, so every step is taken in a known state.
struct TaskSchedulerTest : ::testing::Test {
  FakeClock clock{FakeClock::kDefaultWallMicroseconds, kStart};
  FakeSettings settings;
  // Declared last and so destroyed first: its destructor joins the threads while the clock and
  // settings they use still exist.
  TaskScheduler scheduler{clock, settings.Reader()};
};

TEST_F(TaskSchedulerTest, FirstRunIsOneIntervalAfterCommitAndEachNextOneAfterTheRunEnds) {
  RunRecord runs;
  scheduler.AddPeriodicTask("VYDRelay", "Test", "Interval")
      .SetUnit(kSecond)
      .SetDefaultInterval(10 * kSecond)
      .SetName("T")
      .Commit([&](const Event&) {
        runs.Add(clock.MonotonicMicroseconds());
        // The next interval counts from the end of the run: started at 10 s, it ends at 13 s, and
        // 10 s more gives 23 s. The second ends at 26 s, which gives 36 s.
        clock.Advance(3 * kSecond);  // a run that lasts 3 s
      });
  scheduler.Start();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 10 * kSecond);
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 23 * kSecond);
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 36 * kSecond);
  // Stopping here joins the threads before the locals captured by the callback go out of scope.
  scheduler.Stop();
  EXPECT_THAT(runs.Times(), ElementsAre(kStart + 10 * kSecond, kStart + 23 * kSecond));
}

TEST_F(TaskSchedulerTest, OverrideZeroRunsTheTaskBackToBack) {
  // Zero units make a zero interval, so ScheduleNext returns the current reading and the task is
  // due again at once.
  settings.Set("VYDRelay_Test_Interval", 0);
  std::atomic<int> count{0};
  Event fiveRuns;
  scheduler.AddPeriodicTask("VYDRelay", "Test", "Interval")
      .SetUnit(kSecond)
      .SetDefaultInterval(kHour)
      .SetName("Busy")
      .Commit([&](const Event& stop) {
        if (++count == 5) {
          fiveRuns.Set();
          // Holds the fifth run until Stop sets the event; otherwise the loop would go on running
          // the task.
          stop.Wait(kNoTimeLimit);
        }
      });
  scheduler.Start();
  ASSERT_TRUE(fiveRuns.Wait(60 * kSecond));
  scheduler.Stop();
  // All five runs happened without the clock moving, so no run waited for a later deadline.
  EXPECT_EQ(clock.MonotonicMicroseconds(), kStart);
}

// The interval is read each time the task is scheduled: a change while it waits counts only from
// the run after (IntervalHour from 24 to 1).
TEST_F(TaskSchedulerTest, ChangedOverrideAppliesAfterTheNextRun) {
  settings.Set("VYDRelay_LowFrequencyTasks_IntervalHour", 24);
  RunRecord runs;
  scheduler.AddPeriodicTask("VYDRelay", "LowFrequencyTasks", "IntervalHour")
      .SetUnit(kHour)
      .SetDefaultInterval(24 * kHour)
      .SetName("LowFrequencyTasks")
      .Commit([&](const Event&) { runs.Add(clock.MonotonicMicroseconds()); });
  scheduler.Start();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 24 * kHour);
  // The thread is already waiting for the 24 h deadline, which was fixed at Commit. The new value
  // is first read after that run, giving 24 + 1 = 25 h.
  settings.Set("VYDRelay_LowFrequencyTasks_IntervalHour", 1);
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 25 * kHour);
  scheduler.Stop();
  EXPECT_THAT(runs.Times(), ElementsAre(kStart + 24 * kHour));
}

// Two tasks due at once both run, one right after the other; the earlier deadline always comes
// first whatever the registration order.
TEST_F(TaskSchedulerTest, TasksRunInOrderOfTheirNextRunTime) {
  std::mutex lock;
  std::vector<std::string> order;
  auto add = [&](const char* name, std::int64_t interval) {
    // The task's name doubles as its setting variable. No setting is stored, so each task gets its
    // default interval.
    scheduler.AddPeriodicTask("VYDRelay", "Test", name)
        .SetUnit(kSecond)
        .SetDefaultInterval(static_cast<std::uint64_t>(interval))
        .SetName(name)
        .Commit([&, name](const Event&) {
          const std::lock_guard<std::mutex> hold(lock);
          order.push_back(name);
        });
  };
  add("Slow", 30 * kSecond);
  add("TwinA", 20 * kSecond);
  add("TwinB", 20 * kSecond);
  add("Fast", 5 * kSecond);
  scheduler.Start();
  // Takes the clock to Fast's first deadline at 5 s; after that run Fast is due again at 10 s.
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 10 * kSecond);
  // From 5 s the clock jumps to 30 s. Fast, due at 10 s, runs first, then the twins due at 20 s,
  // then Slow due at 30 s. Fast is rescheduled from 30 s to 35 s, and its turns at 15, 20 and 25 s
  // are not made up.
  clock.Advance(25 * kSecond);  // now kStart + 30 s: every task is due
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 35 * kSecond);
  scheduler.Stop();
  // Read without the lock, since Stop has joined the thread that wrote it.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "Fast");
  EXPECT_EQ(order[1], "Fast");
  // The twins share a due time and the heap promises no order between equals, so they are compared
  // as a set.
  EXPECT_THAT((std::set<std::string>{order[2], order[3]}),
              (std::set<std::string>{"TwinA", "TwinB"}));
  EXPECT_EQ(order[4], "Slow");
}

TEST_F(TaskSchedulerTest, ThrowingTaskIsLoggedEachRunAndKeepsItsPlace) {
  RecordingLogWriter log{{kCriticalChannel}};
  LogManager::Instance().Start();
  LogManager::Instance().AddWriter(log);
  // Held in an optional so that the routing can be undone at a chosen point before the test ends.
  std::optional<ScopedOverride<FoundationLog::Functions>> routed;
  routed.emplace(&FoundationLog::Install, FoundationLogThroughLogManager());
  scheduler.AddPeriodicTask("VYDRelay", "SiteClean", "IntervalHours")
      .SetUnit(kHour)
      .SetDefaultInterval(24 * kHour)
      .SetName("SiteClean")
      .Commit([](const Event&) { throw std::runtime_error("boom"); });
  scheduler.AddPeriodicTask("VYDRelay", "Test", "Empty")
      .SetUnit(kHour)
      .SetDefaultInterval(48 * kHour)
      .SetName("Empty")
      .Commit(TaskCallback());
  scheduler.Start();
  // At 24 h only SiteClean runs and fails; its next turn is 48 h, the same time as Empty's first.
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 48 * kHour);
  // At 48 h both tasks run, in either order. SiteClean moves to 72 h and Empty to 96 h, so the
  // next wait is for 72 h.
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 72 * kHour);
  scheduler.Stop();
  // The scheduler's threads are already joined, so no task can still be logging while the routing,
  // the manager and the writer are taken down in turn.
  routed.reset();
  LogManager::Instance().Stop();
  LogManager::Instance().RemoveWriter(log);
  const std::vector<std::string> lines = log.Lines();
  const std::string boom = "critical|PeriodicTasks|Error running task SiteClean: boom";
  // Two failures of SiteClean and one of Empty. Only the first line has a fixed position, because
  // the two at 48 h may come in either order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], boom);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), boom), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            // Only the start of the line is compared, as the text of
                            // std::bad_function_call depends on the standard library.
                            return line.rfind("critical|PeriodicTasks|Error running task Empty: ",
                                              0) == 0;
                          }),
            1);
}

// Ten workers on one event and one on another must each run once under their own name. Both events
// stay set throughout, so the exact result also relies on a worker leaving its loop once stop is
// set, even though its own event is still set.
TEST_F(TaskSchedulerTest, EventWorkersAreNamedAndNumberedAndRunWhileTheEventIsSet) {
  Event notify;
  Event queue;
  std::mutex lock;
  std::multiset<std::string> names;
  std::atomic<int> started{0};
  Event allStarted;
  auto record = [&](const Event& stop) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      names.insert(CurrentThreadName().Text().StdString());
    }
    if (++started == 11) {
      allStarted.Set();
    }
    // Keeps each worker inside its first run until Stop; without it a worker would loop and record
    // its name again.
    stop.Wait(kNoTimeLimit);
  };
  scheduler.AddEventTask(notify).SetName("RelayNotifier").SetThreadCount(10).Commit(record);
  scheduler.AddEventTask(queue).SetName("ProcessMailboxQueue").Commit(record);
  scheduler.Start();
  EXPECT_EQ(scheduler.ThreadCountForTest(), 11u);
  notify.Set();
  queue.Set();
  ASSERT_TRUE(allStarted.Wait(60 * kSecond));
  scheduler.Stop();
  // The single worker has no number after its name, since numbers are added only when the thread
  // count is not 1. A multiset also shows a name recorded twice.
  std::multiset<std::string> expected{"ProcessMailboxQueue"};
  for (int i = 1; i <= 10; ++i) {
    expected.insert("RelayNotifier" + std::to_string(i));
  }
  EXPECT_EQ(names, expected);
}

// A worker runs its task again while the event stays set, and waits once the task resets it.
TEST_F(TaskSchedulerTest, EventTaskRunsUntilItResetsItsEvent) {
  Event work;
  std::atomic<int> runs{0};
  Event drained;
  scheduler.AddEventTask(work).SetName("ProcessIncomingNotifications").Commit([&](const Event&) {
    // With the default of one worker the runs follow one another, so the count is exact.
    if (++runs == 3) {
      // Reset inside the third run, before the worker waits again, so that wait finds the event
      // clear and no fourth run starts.
      work.Reset();
      drained.Set();
    }
  });
  work.Set();
  scheduler.Start();
  ASSERT_TRUE(drained.Wait(60 * kSecond));
  scheduler.Stop();
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(TaskSchedulerTest, NoPeriodicTaskMeansNoPeriodicTasksThread) {
  Event never;
  // The event is never set, so its worker only waits; it is the one thread counted below.
  scheduler.AddEventTask(never).SetName("ClientNotifier").Commit([](const Event&) {});
  scheduler.Start();
  EXPECT_EQ(scheduler.ThreadCountForTest(), 1u);
  scheduler.Stop();
  // Stop joins the threads and leaves the group empty.
  EXPECT_EQ(scheduler.ThreadCountForTest(), 0u);
}

// Setting the wall clock back changes no schedule: the scheduler reads only the monotonic clock.
TEST_F(TaskSchedulerTest, WallClockStepBackChangesNothing) {
  clock.SetWall(0);
  scheduler.AddPeriodicTask("VYDRelay", "Test", "Daily")
      .SetUnit(kHour)
      .SetDefaultInterval(24 * kHour)
      .SetName("Daily")
      .Commit([](const Event&) {});
  scheduler.Start();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 24 * kHour);
  // The wall clock moves to 48 h before its default while the thread waits; the deadlines stay at
  // 24 h and then 48 h of monotonic time.
  clock.SetWall(FakeClock::kDefaultWallMicroseconds - 48 * kHour);
  clock.RunNext();
  EXPECT_EQ(clock.WaitUntilWaiting(), kStart + 48 * kHour);
  scheduler.Stop();
}

// On the system's clock, Stop ends a day-long wait at once.
TEST(TaskSchedulerSystemClockTest, StopEndsTheWait) {
  ScratchDirectory scratch;
  TaskScheduler scheduler;
  std::atomic<bool> ran{false};
  scheduler.AddPeriodicTask("VYDRelay", "Test", "Daily")
      .SetUnit(kHour)
      .SetDefaultInterval(24 * kHour)
      .SetName("Daily")
      .Commit([&](const Event&) { ran = true; });
  scheduler.Start();
  const std::int64_t stopAsked = MonotonicMicroseconds();
  scheduler.Stop();
  // A wide margin for a slow machine, yet far below the 24 h that the thread would otherwise wait.
  EXPECT_LT(MonotonicMicroseconds() - stopAsked, 10 * kSecond);
  // A wait ended by stop puts the task back in the heap without running it.
  EXPECT_FALSE(ran.load());
}

// The relay's reader takes the interval from the client setting, keeps the default for a setting
// that is not a number, and an interval beyond the clock's range means never.
TEST(TaskSchedulerSettingsTest, IntervalComesFromTheClientSetting) {
  // One hour is 3.6e9 microseconds. The stored 1 gives a deadline one hour after kStart, the text
  // with a trailing blank falls back to 24 hours, and 4294967295 hours come to about 1.5e19
  // microseconds, above the signed limit of about 9.2e18, so the deadline is that limit.
  const struct {
    const char* stored;
    std::int64_t firstRun;
  } kCases[] = {
      {"1", kStart + kHour},
      {"2 ", kStart + 24 * kHour},
      {"4294967295", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    ScratchDirectory scratch;
    // Stored before the task is registered, because Commit reads the interval for the first
    // deadline.
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "LowFrequencyTasks",
                                         "IntervalHour", c.stored));
    FakeClock clock(FakeClock::kDefaultWallMicroseconds, kStart);
    // Leaves the reader at its default, ReadClientSettingInterval, so the stored text takes the
    // same path as in the relay.
    TaskScheduler scheduler(clock);
    scheduler.AddPeriodicTask("VYDRelay", "LowFrequencyTasks", "IntervalHour")
        .SetUnit(kHour)
        .SetDefaultInterval(24 * kHour)
        .SetName("LowFrequencyTasks")
        .Commit([](const Event&) {});
    scheduler.Start();
    EXPECT_EQ(clock.WaitUntilWaiting(), c.firstRun);
    scheduler.Stop();
  }
}

}  // namespace

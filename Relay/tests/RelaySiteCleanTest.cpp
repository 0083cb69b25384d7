/*
 * Drives the site clean task through a scheduler on a test clock, with a recorder in place of the
 * real clean-up. Each test stores its settings, registers the task with ScheduleSiteClean, starts
 * the scheduler and then steps it. WaitUntilWaiting gives the time the scheduler is waiting for,
 * and RunNextTask runs the pass and gives the time of the one after it. Results are read from the
 * recorded days, the stored settings and the log lines.
 */
#include "Relay/RelaySiteClean.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "Relay/Interfaces/StaleSiteClean.h"
#include "Relay/tests/HousekeepingTaskTest.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "tests/fakes/FaultyFiles.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A gather state stand-in that records the days of every clean-up it is asked for.
struct RecordingCleaner : StaleSiteClean {
  // Held for the append and for the copy, so a pass on a scheduler thread cannot change the vector
  // while the test reads it.
  std::mutex lock;
  std::vector<std::uint32_t> days;
  void CleanStaleSites(std::uint32_t d) override {
    const std::lock_guard<std::mutex> hold(lock);
    days.push_back(d);
  }
  std::vector<std::uint32_t> Days() {
    const std::lock_guard<std::mutex> hold(lock);
    return days;
  }
};

struct RelaySiteCleanTest : HousekeepingTaskTest {
  RecordingCleaner cleaner;
  // Declared after cleaner, which its constructor takes, so the recorder is built first and
  // destroyed last.
  RelaySiteClean siteClean{cleaner};
};

TEST_F(RelaySiteCleanTest, DisabledRegistersNoTaskAndLogsNothing) {
  SetSetting("SiteClean", "Enable", "0");
  ScheduleSiteClean(scheduler, siteClean);
  scheduler.Start();
  EXPECT_EQ(scheduler.ThreadCountForTest(), 0u);
  EXPECT_THAT(MessagesWith("RelaySiteClean"), IsEmpty());
}

TEST_F(RelaySiteCleanTest, ByDefaultCleansSitesSevenDaysStaleADayAfterRegistration) {
  ScheduleSiteClean(scheduler, siteClean);
  scheduler.Start();
  // The first run is due a whole interval after registration, not at the start, so nothing is
  // recorded yet.
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 24 * kHour);
  EXPECT_THAT(cleaner.Days(), IsEmpty());
  EXPECT_EQ(RunNextTask(), start + 48 * kHour);
  EXPECT_THAT(cleaner.Days(), ElementsAre(7u));
  EXPECT_THAT(MessagesWith("RelaySiteClean"),
              ElementsAre("RelaySiteClean enabled every: 24 hours",
                          "RelaySiteClean task: Site clean task started",
                          "RelaySiteClean task: Clean sites not gathering from 7 days.",
                          "RelaySiteClean task: Task completed"));
}

TEST_F(RelaySiteCleanTest, AStoredZeroIsWrittenBackAsSevenAndUsed) {
  SetSetting("SiteClean", "SiteNotGatheringDays", "0");
  SetSetting("SiteClean", "IntervalHours", "3");
  ScheduleSiteClean(scheduler, siteClean);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 3 * kHour);
  RunNextTask();
  EXPECT_EQ(Setting("SiteClean", "SiteNotGatheringDays"), "7");
  EXPECT_THAT(cleaner.Days(), ElementsAre(7u));
  EXPECT_THAT(MessagesWith("enabled every"), ElementsAre("RelaySiteClean enabled every: 3 hours"));

  // Changed without registering again: the days are read at each pass, so the second pass cleans
  // with 30.
  SetSetting("SiteClean", "SiteNotGatheringDays", "30");
  RunNextTask();
  EXPECT_THAT(cleaner.Days(), ElementsAre(7u, 30u));
}

// The write of the 7 fails: the pass cleans nothing, the scheduler logs the failure and the task
// keeps its place, one interval after the failed run.
TEST_F(RelaySiteCleanTest, AFailedWriteBackFailsThePassAndTheTaskRunsAgain) {
  SetSetting("SiteClean", "SiteNotGatheringDays", "0");
  ScheduleSiteClean(scheduler, siteClean);
  scheduler.Start();
  schedulerClock.WaitUntilWaiting();
  {
    // The flushes fail only while this object lives. It is made after the first run is scheduled,
    // so the failure hits the pass and not the registration.
    const FailingFlushes failing(100, ENOSPC);
    EXPECT_EQ(RunNextTask(), start + 48 * kHour);
  }
  EXPECT_THAT(cleaner.Days(), IsEmpty());
  // The stored 0 survives the failure, so the next pass tries the same correction again.
  EXPECT_EQ(Setting("SiteClean", "SiteNotGatheringDays"), "0");
  const std::vector<std::string> errors = MessagesWith("Error running task SiteClean: ");
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], HasSubstr("ConfigurationNumberWriteError"));

  RunNextTask();
  EXPECT_THAT(cleaner.Days(), ElementsAre(7u));
}

// The interval is read again whenever the next run is scheduled: a change after start counts from
// the run after next.
TEST_F(RelaySiteCleanTest, AChangedIntervalCountsFromTheRunAfterNext) {
  ScheduleSiteClean(scheduler, siteClean);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 24 * kHour);
  SetSetting("SiteClean", "IntervalHours", "1");
  // The first run was already fixed at 24 hours; the new interval gives 24 + 1 = 25, then 26.
  EXPECT_EQ(RunNextTask(), start + 25 * kHour);
  EXPECT_EQ(RunNextTask(), start + 26 * kHour);
  EXPECT_THAT(cleaner.Days(), ElementsAre(7u, 7u));
}

}  // namespace

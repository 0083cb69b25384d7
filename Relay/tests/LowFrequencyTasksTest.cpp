#include "Relay/LowFrequencyTasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "Relay/Interfaces/ObsoleteDownloadCutoff.h"
#include "Relay/tests/HousekeepingTaskTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A download manager stand-in that records every cut-off it is given, and logs it so that the
// test sees where it came among the task's lines.
struct RecordingCutoff : ObsoleteDownloadCutoff {
  std::mutex lock;
  std::vector<Time> cutoffs;
  void SetObsoleteCutoff(Time cutoff) override {
    LogLine(kDebugChannel, "cut-off set");
    const std::lock_guard<std::mutex> hold(lock);
    cutoffs.push_back(cutoff);
  }
  std::vector<Time> Cutoffs() {
    const std::lock_guard<std::mutex> hold(lock);
    return cutoffs;
  }
};

struct LowFrequencyTasksTest : HousekeepingTaskTest {
  RecordingCutoff cutoff;
};

TEST_F(LowFrequencyTasksTest, ADayAfterRegistrationMarksDownloadsOlderThanSixtyDays) {
  ScheduleLowFrequencyTasks(scheduler, cutoff);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 24 * kHour);
  EXPECT_THAT(cutoff.Cutoffs(), IsEmpty());
  EXPECT_EQ(RunNextTask(), start + 48 * kHour);
  EXPECT_THAT(cutoff.Cutoffs(), ElementsAre(kNow - 5'184'000'000'000));
  const std::vector<std::string> lines = MessagesWith("");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Entering MaybeCleanUpObsoleteDownloads");
  EXPECT_EQ(lines[1], "  cut-off set");
  EXPECT_EQ(lines[2].rfind("Exiting MaybeCleanUpObsoleteDownloads (", 0), 0u) << lines[2];
}

TEST_F(LowFrequencyTasksTest, ItsOwnIntervalSettingSetsThePeriod) {
  SetSetting("LowFrequencyTasks", "IntervalHour", "2");
  SetSetting("LowFrequencyTasks", "IntervalHours", "5");
  ScheduleLowFrequencyTasks(scheduler, cutoff);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 2 * kHour);
  EXPECT_EQ(RunNextTask(), start + 4 * kHour);
  EXPECT_THAT(cutoff.Cutoffs(), ElementsAre(kNow - 60 * kMicrosecondsPerDay));
}

// An age of 0 or below marks nothing: a negative one would put the cut-off in the future and have
// every cached download deleted.
TEST_F(LowFrequencyTasksTest, OnlyAPositiveAgeSetsACutoff) {
  struct Case {
    const char* stored;
    std::optional<Time> cutoff;
  };
  const Case cases[] = {
      {nullptr, kNow - 60 * kMicrosecondsPerDay},
      {"1", kNow - kMicrosecondsPerDay},
      {"+3", kNow - 3 * kMicrosecondsPerDay},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"4294967291", std::nullopt},  // -5 as the store writes a negative number
      {"-2147483648", std::nullopt},
      {"2147483647", std::nullopt},  // before any download: no cut-off, no overflow
      {"36500", kNow - 36500 * kMicrosecondsPerDay},
      {"sixty", kNow - 60 * kMicrosecondsPerDay},
      {"4294967296", kNow - 60 * kMicrosecondsPerDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored != nullptr ? c.stored : "absent");
    if (c.stored != nullptr) {
      SetSetting("Downloads", "OlderThanInDays", c.stored);
    }
    RecordingCutoff given;
    MaybeCleanUpObsoleteDownloads(given);
    EXPECT_EQ(given.Cutoffs(),
              c.cutoff.has_value() ? std::vector<Time>{*c.cutoff} : std::vector<Time>{});
  }
}

}  // namespace

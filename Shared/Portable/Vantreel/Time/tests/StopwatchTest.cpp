#include <gtest/gtest.h>

#include <cstdint>

#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

namespace {

std::int64_t monotonicNow = 0;

class StopwatchTest : public testing::Test {
 protected:
  void SetUp() override {
    monotonicNow = 0;
    SetMonotonicClockForTest([] { return monotonicNow; });
  }
  void TearDown() override { SetMonotonicClockForTest(nullptr); }
};

TEST_F(StopwatchTest, RunsAddUpAndResetStartsFromZero) {
  Stopwatch watch;
  EXPECT_EQ(watch.Elapsed(), 0);
  monotonicNow = 100;
  watch.Start();
  monotonicNow = 150;
  EXPECT_EQ(watch.Elapsed(), 50);
  monotonicNow = 170;
  watch.Stop();
  monotonicNow = 190;
  EXPECT_EQ(watch.Elapsed(), 70);
  monotonicNow = 200;
  watch.Start();
  monotonicNow = 215;
  EXPECT_EQ(watch.Elapsed(), 85);  // the first run and the running part of the second
  monotonicNow = 230;
  watch.Stop();
  EXPECT_EQ(watch.Elapsed(), 100);
  watch.Reset();
  EXPECT_EQ(watch.Elapsed(), 0);
  monotonicNow = 300;
  watch.Start();
  monotonicNow = 310;
  watch.Stop();
  EXPECT_EQ(watch.Elapsed(), 10);
}

TEST_F(StopwatchTest, StartWhileRunningDropsTheEarlierSpan) {
  Stopwatch watch;
  monotonicNow = 100;
  watch.Start();
  monotonicNow = 160;
  watch.Start();
  monotonicNow = 170;
  EXPECT_EQ(watch.Elapsed(), 10);
}

}  // namespace

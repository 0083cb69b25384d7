/*
 * Drives a Stopwatch with a fake monotonic clock, so that elapsed times are exact differences of
 * the readings set. Finished runs are summed, a running one counts up to the present reading, and
 * Reset clears the sum.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Shared/Portable/Vantreel/Time/Stopwatch.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// Tests set the monotonic reading with Set; it only moves forward.
class StopwatchTest : public testing::Test {
 protected:
  void Set(std::int64_t monotonicNow) { clock_.AdvanceTo(monotonicNow); }

 private:
  // The clock is declared before the ScopedClock built on it, so it is also destroyed after it.
  FakeClock clock_{FakeClock::kDefaultWallMicroseconds, 0};
  const ScopedClock installed_{clock_};
};

TEST_F(StopwatchTest, RunsAddUpAndResetStartsFromZero) {
  Stopwatch watch;
  EXPECT_EQ(watch.Elapsed(), 0);
  Set(100);
  watch.Start();
  Set(150);
  EXPECT_EQ(watch.Elapsed(), 50);
  Set(170);
  watch.Stop();
  Set(190);
  // The run from 100 to 170 gives 70, and the time since Stop adds nothing.
  EXPECT_EQ(watch.Elapsed(), 70);
  Set(200);
  watch.Start();
  Set(215);
  EXPECT_EQ(watch.Elapsed(), 85);  // the first run and the running part of the second
  Set(230);
  watch.Stop();
  EXPECT_EQ(watch.Elapsed(), 100);
  watch.Reset();
  EXPECT_EQ(watch.Elapsed(), 0);
  Set(300);
  watch.Start();
  Set(310);
  watch.Stop();
  EXPECT_EQ(watch.Elapsed(), 10);
}

// The second Start moves the beginning from 100 to 160 without adding the 60 in between to the
// sum.
TEST_F(StopwatchTest, StartWhileRunningDropsTheEarlierSpan) {
  Stopwatch watch;
  Set(100);
  watch.Start();
  Set(160);
  watch.Start();
  Set(170);
  EXPECT_EQ(watch.Elapsed(), 10);
}

}  // namespace

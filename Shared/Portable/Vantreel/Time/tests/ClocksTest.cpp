#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

TEST(ClocksTest, CurrentTimeDropsTheFractionOfASecond) {
  const struct {
    std::int64_t wallClock;
    Time expected;
  } cases[] = {
      {1'234'567, 1'000'000},
      {1'999'999, 1'000'000},
      {2'000'000, 2'000'000},
      {-1, -1'000'000},  // before 1970 the fraction is dropped towards the past too
  };
  static std::int64_t reading;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wallClock);
    reading = c.wallClock;
    SetWallClockForTest([] { return reading; });
    EXPECT_EQ(CurrentTime(), c.expected);
  }
  SetWallClockForTest(nullptr);
  const Time now = CurrentTime();
  EXPECT_EQ(now % 1'000'000, 0);
  EXPECT_GT(now, Time(1'600'000'000) * 1'000'000);  // the system clock, after September 2020
}

TEST(ClocksTest, MonotonicClockNeverGoesBack) {
  std::int64_t previous = MonotonicMicroseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t next = MonotonicMicroseconds();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

// The zone is read again at every call: a zone changed in the running process is seen at once.
TEST(ClocksTest, UTCOffsetFollowsAChangeOfZone) {
  const char* saved = std::getenv("TZ");
  const std::string savedZone = saved != nullptr ? saved : "";
  setenv("TZ", "IST-5:30", 1);
  const UTCOffset india = GetUTCOffsetMicroseconds();
  setenv("TZ", "UTC+5", 1);
  const UTCOffset westOfUTC = GetUTCOffsetMicroseconds();
  if (saved != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  EXPECT_EQ(india.Seconds(), 19'800);
  EXPECT_EQ(india.Microseconds(), 19'800'000'000);
  EXPECT_EQ(westOfUTC.Seconds(), -18'000);
  EXPECT_EQ(westOfUTC.Microseconds(), -18'000'000'000);
}

}  // namespace

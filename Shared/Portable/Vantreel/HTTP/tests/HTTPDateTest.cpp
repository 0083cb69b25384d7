#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/HTTP/HTTPDate.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

// 2017-03-05 09:20:30.5 UTC.
std::int64_t Sunday() { return 1'488'705'630'500'000; }
std::int64_t Year10000() { return 253'402'300'800'000'000; }

struct WallClockGuard {
  explicit WallClockGuard(ClockReadingForTest reading) { SetWallClockForTest(reading); }
  ~WallClockGuard() { SetWallClockForTest(nullptr); }
};

TEST(HTTPDateTest, BothFormsShowTheCurrentTimeInUTC) {
  {
    WallClockGuard clock(Sunday);
    EXPECT_EQ(FormatHTTPDate(HTTPDateForm::kHTTP).Text(), "Sun, 05 Mar 2017 09:20:30 GMT");
    EXPECT_EQ(FormatHTTPDate(HTTPDateForm::kOffset).Text(), "05 Mar 2017 09:20:30 +0000");
  }
  WallClockGuard clock(Year10000);
  EXPECT_TRUE(FormatHTTPDate(HTTPDateForm::kHTTP).Text().IsEmpty());
  EXPECT_TRUE(FormatHTTPDate(HTTPDateForm::kOffset).Text().IsEmpty());
}

}  // namespace

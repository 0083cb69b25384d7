#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/HTTP/HTTPDate.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

TEST(HTTPDateTest, BothFormsShowTheCurrentTimeInUTC) {
  FakeClock clock(1'488'705'630'500'000);  // 2017-03-05 09:20:30.5 UTC
  const ScopedClock installed(clock);
  EXPECT_EQ(FormatHTTPDate(HTTPDateForm::kHTTP).Text(), "Sun, 05 Mar 2017 09:20:30 GMT");
  EXPECT_EQ(FormatHTTPDate(HTTPDateForm::kOffset).Text(), "05 Mar 2017 09:20:30 +0000");

  clock.SetWall(253'402'300'800'000'000);  // 10000-01-01 00:00:00 UTC
  EXPECT_TRUE(FormatHTTPDate(HTTPDateForm::kHTTP).Text().IsEmpty());
  EXPECT_TRUE(FormatHTTPDate(HTTPDateForm::kOffset).Text().IsEmpty());
}

}  // namespace

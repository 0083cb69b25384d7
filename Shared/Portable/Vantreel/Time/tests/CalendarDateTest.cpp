/*
 * Checks CalendarDate and the month functions against known dates and against each other. Fixed
 * day numbers and weekdays anchor the scale, and a walk over three million consecutive days then
 * checks that the conversions invert each other. The remaining tests cover validity, day
 * arithmetic, order and the errors for bad months.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Time/CalendarDate.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"

namespace {

std::string Describe(const CalendarDate& date) {
  return std::to_string(date.year) + "-" + std::to_string(date.month) + "-" +
         std::to_string(date.day);
}

struct DayCase {
  CalendarDate date;
  std::uint32_t dayNumber;
  std::uint32_t weekday;
};
// Day 0 is a Saturday, and weekdays count from Sunday as 0. Year 0 has 366 days, so its last day
// is 365 and 1 January of year 1 is 366.
const DayCase kDayCases[] = {
    {{0, 1, 1}, 0, 6},         {{0, 12, 31}, 365, 0},  // year 0 is a leap year
    {{1, 1, 1}, 366, 1},       {{1970, 1, 1}, 719528, 4}, {{2000, 2, 29}, 730544, 2},
    {{2000, 3, 1}, 730545, 3}, {{2100, 3, 1}, 767069, 1},  // 2100 is not a leap year
};

TEST(CalendarDateTest, DayNumbersAndWeekdaysOfKnownDates) {
  for (const DayCase& c : kDayCases) {
    SCOPED_TRACE(Describe(c.date));
    EXPECT_EQ(c.date.DayNumber(), c.dayNumber);
    EXPECT_EQ(c.date.Weekday(), c.weekday);
    CalendarDate back(1, 1, 1);
    back.SetDayNumber(c.dayNumber);
    EXPECT_EQ(back, c.date);
  }
}

// Every day number from 0 to 3,000,000 (beyond the year 8200) comes back as a valid date that
// follows the previous day's date.
TEST(CalendarDateTest, SetDayNumberInvertsDayNumberForEveryDay) {
  CalendarDate previous;
  for (std::uint32_t n = 0; n <= 3'000'000; ++n) {
    CalendarDate date;
    date.SetDayNumber(n);
    // Validity comes first because DayNumber can raise InvalidMonth on a bad month. The checks are
    // ASSERT so that a failure stops the loop instead of being reported again for millions of
    // days.
    ASSERT_TRUE(date.IsValid()) << n << " gives " << Describe(date);
    ASSERT_EQ(date.DayNumber(), n) << Describe(date);
    if (n > 0) {
      ASSERT_TRUE(previous < date) << Describe(previous) << " then " << Describe(date);
    }
    previous = date;
  }
}

TEST(CalendarDateTest, ValidityFollowsTheGregorianLeapRule) {
  const struct {
    CalendarDate date;
    bool valid;
  } cases[] = {
      {{2000, 2, 29}, true},  {{1900, 2, 29}, false}, {{2024, 2, 29}, true},
      {{2023, 2, 29}, false}, {{2023, 4, 31}, false}, {{2023, 12, 31}, true},
      {{2023, 1, 0}, false},  {{2023, 0, 1}, false},  {{2023, 13, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.date));
    EXPECT_EQ(c.date.IsValid(), c.valid);
  }
}

TEST(CalendarDateTest, DaysBetweenAndAddDaysCrossLeapDays) {
  EXPECT_EQ(CalendarDate(2000, 3, 1).DaysBetween(CalendarDate(2000, 2, 28)), 2);
  EXPECT_EQ(CalendarDate(2100, 3, 1).DaysBetween(CalendarDate(2100, 2, 28)), 1);
  // The result is this date minus the argument, so it is negative when the argument is later.
  EXPECT_EQ(CalendarDate(1970, 1, 1).DaysBetween(CalendarDate(1971, 1, 1)), -365);
  CalendarDate date(2000, 2, 28);
  date.AddDays(366);
  EXPECT_EQ(date, CalendarDate(2001, 2, 28));
  date.AddDays(-366);
  EXPECT_EQ(date, CalendarDate(2000, 2, 28));
}

TEST(CalendarDateTest, OrderIsYearThenMonthThenDay) {
  // The earlier date has the larger month and day, so the year has to decide.
  EXPECT_TRUE(CalendarDate(2000, 12, 31) < CalendarDate(2001, 1, 1));
  EXPECT_TRUE(CalendarDate(2001, 1, 31) < CalendarDate(2001, 2, 1));
  EXPECT_FALSE(CalendarDate(2001, 2, 1) < CalendarDate(2001, 1, 31));
  EXPECT_FALSE(CalendarDate(2001, 2, 1) < CalendarDate(2001, 2, 1));
}

TEST(CalendarDateTest, MonthTablesRejectMonthsOutsideTheYear) {
  EXPECT_EQ(DaysBeforeMonth(3, true), 60u);
  EXPECT_EQ(DaysInMonth(2, true), 29u);
  EXPECT_EQ(DaysInMonth(2, false), 28u);
  EXPECT_THROW(DaysBeforeMonth(13, false), InvalidMonth);
  EXPECT_THROW(DaysInMonth(0, false), InvalidMonth);
  // DayNumber raises for a month that IsValid just reports as false.
  EXPECT_THROW(CalendarDate(2000, 13, 1).DayNumber(), InvalidMonth);
}

}  // namespace

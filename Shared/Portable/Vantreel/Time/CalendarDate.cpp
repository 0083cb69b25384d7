/*
 * Converts between calendar dates and day numbers, and builds weekday, date arithmetic and
 * differences on that conversion. The way there adds the days before the year, the days before the
 * month and the day; the way back estimates the year by division, then finds the month and day
 * from what remains. Months index the tables directly, so the lookups check the month first.
 */
#include "Shared/Portable/Vantreel/Time/CalendarDate.h"

#include "Shared/Portable/Vantreel/Time/Errors.h"

namespace {

// Entry 0 is a filler, since months count from 1.
constexpr std::uint32_t kDaysBeforeMonth[13] = {0,   0,   31,  59,  90,  120, 151,
                                                181, 212, 243, 273, 304, 334};
constexpr std::uint32_t kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

void RequireMonth(std::uint32_t month) {
  if (month < 1 || month > 12) {
    throw InvalidMonth();
  }
}

// Days from 1 January of year 0 to 1 January of the year (year 0 has a leap day).
std::uint32_t DaysBeforeYear(std::uint32_t year) noexcept {
  // Year 0 is answered apart because year - 1 would wrap.
  if (year == 0) {
    return 0;
  }
  const std::uint32_t y = year - 1;
  // For 1970, y is 1969: 719050 + 492 - 19 + 4 + 1 = 719528.
  return 365 * year + y / 4 - y / 100 + y / 400 + 1;
}

}  // namespace

bool IsLeapYear(std::uint32_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::uint32_t DaysBeforeMonth(std::uint32_t month, bool leap) {
  RequireMonth(month);
  return kDaysBeforeMonth[month] + (leap && month > 2 ? 1 : 0);
}

std::uint32_t DaysInMonth(std::uint32_t month, bool leap) {
  RequireMonth(month);
  return kDaysInMonth[month] + (leap && month == 2 ? 1 : 0);
}

std::uint32_t MonthOfDayOfYear(std::uint32_t dayOfYear, bool leap) noexcept {
  // After 28 February of a leap year the common year's table applies to the day before.
  const std::uint32_t r = leap && dayOfYear > 58 ? dayOfYear - 1 : dayOfYear;
  for (std::uint32_t month = 1; month <= 11; ++month) {
    if (r < kDaysBeforeMonth[month + 1]) {
      return month;
    }
  }
  return 12;
}

std::uint32_t CalendarDate::DayNumber() const {
  return DaysBeforeYear(year) + DaysBeforeMonth(month, IsLeapYear(year)) + day - 1;
}

void CalendarDate::SetDayNumber(std::uint32_t dayNumber) noexcept {
  // Take out the leap days (one every 4 years, none every 100, one every 400) so that the
  // quotient by 365 is the year.
  const std::uint32_t m = dayNumber != 0 ? dayNumber - 1 : 0;
  // Day 719528 gives m = 719527, then 719523, 719542 and 719050, which divided by 365 is exactly
  // 1970.
  std::uint32_t y = m - m / 146097;
  y = y + y / 36524;
  y = y - y / 1461;
  year = y / 365;
  const bool leap = IsLeapYear(year);
  const std::uint32_t dayOfYear = dayNumber - DaysBeforeYear(year);
  month = MonthOfDayOfYear(dayOfYear, leap);
  day = static_cast<std::uint8_t>(dayOfYear - DaysBeforeMonth(month, leap) + 1);
}

void CalendarDate::AddDays(std::int64_t days) {
  SetDayNumber(static_cast<std::uint32_t>(static_cast<std::int64_t>(DayNumber()) + days));
}

// Day 0 is a Saturday, hence the 6; for day 719528, 719534 % 7 is 4, Thursday.
std::uint32_t CalendarDate::Weekday() const { return (DayNumber() + 6) % 7; }

bool CalendarDate::IsValid() const noexcept {
  // The month is tested first, since DaysInMonth would throw out of this noexcept function for a
  // bad one.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(month, IsLeapYear(year));
}

std::int64_t CalendarDate::DaysBetween(const CalendarDate& other) const {
  // Widened before subtracting, so an earlier date gives a negative result instead of wrapping.
  return static_cast<std::int64_t>(DayNumber()) - static_cast<std::int64_t>(other.DayNumber());
}

bool operator<(const CalendarDate& a, const CalendarDate& b) noexcept {
  if (a.year != b.year) {
    return a.year < b.year;
  }
  if (a.month != b.month) {
    return a.month < b.month;
  }
  return a.day < b.day;
}

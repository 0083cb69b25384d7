#pragma once
#include <cstdint>

// A date of the proleptic Gregorian calendar: year 0 exists and is a leap year. The day number of a
// date counts the days since 1 January of year 0 (1 January 1970 is day 719528, a Thursday). Day
// numbers are unsigned: dates before year 0 cannot be held, and moving below day 0 wraps. A date
// is not checked when it is made; IsValid tells, and the functions that need a month (DayNumber and
// the month tables) raise InvalidMonth for a month outside 1-12. Threads: a plain value.
struct CalendarDate {
  std::uint8_t day = 1;     // 1-31
  std::uint32_t month = 1;  // 1-12
  std::uint32_t year = 1970;

  // 1 January 1970.
  constexpr CalendarDate() noexcept = default;
  constexpr CalendarDate(std::uint32_t y, std::uint32_t m, std::uint8_t d) noexcept
      : day(d), month(m), year(y) {}

  std::uint32_t DayNumber() const;
  // The exact inverse of DayNumber for every day number.
  void SetDayNumber(std::uint32_t dayNumber) noexcept;
  void AddDays(std::int64_t days);
  // 0 is Sunday.
  std::uint32_t Weekday() const;
  // A month of 1-12 and a day that the month has in this year.
  bool IsValid() const noexcept;
  // This date's day number minus the other's.
  std::int64_t DaysBetween(const CalendarDate& other) const;

  // Year, then month, then day.
  friend bool operator<(const CalendarDate& a, const CalendarDate& b) noexcept;
  friend bool operator==(const CalendarDate& a, const CalendarDate& b) noexcept = default;
};

// Divisible by 4, and not by 100 unless by 400.
bool IsLeapYear(std::uint32_t year) noexcept;
// Days of the year before the first of the month (0, 31, 59, ...; one more after February in a
// leap year). InvalidMonth outside 1-12.
std::uint32_t DaysBeforeMonth(std::uint32_t month, bool leap);
// 31, 28 (29 in a leap year), 31, ... InvalidMonth outside 1-12.
std::uint32_t DaysInMonth(std::uint32_t month, bool leap);
// The month (1-12) of the zero-based day of the year.
std::uint32_t MonthOfDayOfYear(std::uint32_t dayOfYear, bool leap) noexcept;

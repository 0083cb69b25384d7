/*
 * Checks DateTime, calendar fields plus a zone offset, against Time, the signed count of
 * microseconds since 1970 in UTC. Values go from fields to instant, from instant to fields and
 * back again, and are then moved by seconds, compared across zones and read from a fake clock.
 * Equality of DateTime ignores the zone, so wherever the fields matter the tests compare date,
 * time of day and offset separately. The expected values lean on leap days, on 1970 and on
 * midnight, where carries and negative counts meet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

// Readable failures: "1969-12-31 19:00:00 -18000s".
void PrintTo(const DateTime& t, std::ostream* os) {
  *os << t.date.year << "-" << t.date.month << "-" << int(t.date.day) << " "
      << int(t.timeOfDay.hour) << ":" << int(t.timeOfDay.minute) << ":" << int(t.timeOfDay.second)
      << " " << t.offset.Seconds() << "s";
}

namespace {

// Field-by-field equality, offset included (operator== compares instants only).
void ExpectSameFields(const DateTime& actual, const DateTime& expected) {
  // Offset equality is needed here: noon UTC and 17:30 at +19800 are one instant and would pass
  // operator==.
  EXPECT_TRUE(actual.date == expected.date && actual.timeOfDay == expected.timeOfDay &&
              actual.offset == expected.offset)
      << testing::PrintToString(actual) << " is not " << testing::PrintToString(expected);
}

DateTime At(std::uint32_t y, std::uint32_t mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi,
            std::uint8_t s, std::int32_t offsetSeconds = 0) {
  // The constructors take out-of-range fields without raising, which lets the tests build a 29
  // February 1900 or an hour of 24.
  return DateTime(CalendarDate(y, mo, d), TimeOfDay(h, mi, s), UTCOffset(offsetSeconds));
}

// The offset is subtracted from the local fields to reach UTC: 19:00 on 31 December 1969 at -18000
// is 19:00 plus five hours, midnight, hence 0. Instants before 1970 are negative, so one second
// earlier gives -1'000'000.
TEST(DateTimeTest, InstantOfTheFields) {
  const struct {
    DateTime dateTime;
    Time expected;
  } cases[] = {
      {DateTime(), 0},
      {At(1970, 1, 2, 0, 0, 0), 86'400'000'000},
      {At(1970, 1, 1, 1, 0, 0, 3600), 0},
      {At(1969, 12, 31, 19, 0, 0, -18000), 0},
      {At(1969, 12, 31, 23, 59, 59), -1'000'000},
      {At(2000, 3, 1, 0, 0, 0), 951'868'800'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.dateTime));
    EXPECT_EQ(Time(c.dateTime), c.expected);
  }
  // Month 13 has no instant, so the conversion raises instead of carrying into the next year.
  EXPECT_THROW(static_cast<void>(Time(At(2000, 13, 1, 0, 0, 0))), InvalidMonth);
}

// The offset is added to the instant before it is split into fields: 0 at 19800 reads 05:30. With
// division towards zero, -1'500'000 becomes second -1, the same as -1'000'000, and -1 becomes
// second 0.
TEST(DateTimeTest, FieldsOfAnInstantInAZone) {
  const struct {
    Time time;
    std::int32_t offsetSeconds;
    DateTime expected;
  } cases[] = {
      {0, -18000, At(1969, 12, 31, 19, 0, 0, -18000)},
      {0, 19800, At(1970, 1, 1, 5, 30, 0, 19800)},
      // The microseconds are divided towards zero: towards 1970.
      {-1, 0, At(1970, 1, 1, 0, 0, 0)},
      {-1'000'000, 0, At(1969, 12, 31, 23, 59, 59)},
      {-1'500'000, 0, At(1969, 12, 31, 23, 59, 59)},
      {951'868'799'999'999, 0, At(2000, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " at " << c.offsetSeconds);
    ExpectSameFields(DateTime(c.time, UTCOffset(c.offsetSeconds)), c.expected);
  }
}

// Only whole seconds can come back unchanged, since the fields hold no fraction. The instants
// reach from the second day of year 0 to the last second of 2099, where +50400 already shows the
// year 2100.
TEST(DateTimeTest, WholeSecondsSurviveTheRoundTripInEveryZone) {
  for (const Time t : {Time(0), Time(-86'400'000'000), Time(951'868'800'000'000),
                       Time(4'102'444'799'000'000), Time(-62'167'132'800'000'000)}) {
    for (const std::int32_t offset : {0, 3600, -18000, 19800, -43200, 50400}) {
      SCOPED_TRACE(testing::Message() << t << " at " << offset);
      EXPECT_EQ(Time(DateTime(t, UTCOffset(offset))), t);
    }
  }
}

// The fields move while the offset stays. Going back a second from 1 March lands on the 29th in
// 2000 but on the 28th in 1900, which is no leap year; 366 days from 1 January 2000 make exactly
// one year.
TEST(DateTimeTest, AddSecondsCarriesAcrossDaysMonthsAndYears) {
  const struct {
    DateTime start;
    std::int64_t seconds;
    DateTime expected;
  } cases[] = {
      {At(2000, 3, 1, 0, 0, 0), -1, At(2000, 2, 29, 23, 59, 59)},
      {At(1900, 3, 1, 0, 0, 0), -1, At(1900, 2, 28, 23, 59, 59)},
      {At(2000, 1, 1, 23, 59, 59), 86'399, At(2000, 1, 2, 23, 59, 58)},
      {At(1999, 12, 31, 23, 59, 59), 1, At(2000, 1, 1, 0, 0, 0)},
      {At(2000, 1, 1, 0, 0, 0), -2 * 86'400 - 1, At(1999, 12, 29, 23, 59, 59)},
      {At(2000, 1, 1, 12, 0, 0, 3600), 366 * 86'400, At(2001, 1, 1, 12, 0, 0, 3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.start) + " + " + std::to_string(c.seconds));
    DateTime t = c.start;
    t.AddSeconds(c.seconds);
    ExpectSameFields(t, c.expected);
  }
}

// In UTC the three values are 12:00:00, 12:00:00 and 11:59:59, so the New York one is earlier
// although its offset differs too.
TEST(DateTimeTest, ComparisonsWorkOnInstantsAcrossZones) {
  const DateTime utcNoon = At(2020, 6, 1, 12, 0, 0);
  const DateTime sameInIndia = At(2020, 6, 1, 17, 30, 0, 19800);
  const DateTime earlierInNewYork = At(2020, 6, 1, 7, 59, 59, -14400);
  EXPECT_TRUE(utcNoon == sameInIndia);
  EXPECT_FALSE(utcNoon < sameInIndia);
  EXPECT_FALSE(sameInIndia < utcNoon);
  EXPECT_TRUE(earlierInNewYork < sameInIndia);
  EXPECT_FALSE(sameInIndia == earlierInNewYork);
  EXPECT_EQ(sameInIndia.SecondsSince(earlierInNewYork), 1);
  EXPECT_EQ(earlierInNewYork.SecondsSince(utcNoon), -1);
  EXPECT_EQ(At(2000, 3, 1, 0, 0, 0).SecondsSince(At(2000, 2, 28, 0, 0, 0)), 2 * 86'400);

  DateTime shown = utcNoon;
  // SetZone keeps the instant and rewrites the fields: 12:00 at 0 becomes 17:30 at 19800.
  shown.SetZone(UTCOffset(19800));
  ExpectSameFields(shown, sameInIndia);
}

TEST(DateTimeTest, ValidityNeedsAValidDateAndTimeOfDay) {
  EXPECT_TRUE(At(2000, 2, 29, 23, 59, 59).IsValid());
  EXPECT_FALSE(At(1900, 2, 29, 0, 0, 0).IsValid());
  EXPECT_FALSE(At(2000, 2, 28, 24, 0, 0).IsValid());
}

TEST(DateTimeTest, NowIsTheWallClockInUTC) {
  // The clock stands 0.9 seconds into 23:59:59, so the test also shows that Now drops the fraction
  // rather than rounding up to 1 March.
  FakeClock clock(951'868'799'900'000);
  const ScopedClock installed(clock);
  const DateTime now = DateTime::Now();
  ExpectSameFields(now, At(2000, 2, 29, 23, 59, 59));
}

}  // namespace

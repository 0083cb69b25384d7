/*
 * Checks the text of mail and HTTP dates at two levels. The Format functions return a complete
 * text of limited capacity and raise when it would not fit, while the Write functions append to a
 * byte range and move its position on. WriteInto runs a writer in a range of exact size, which
 * shows where output is cut and where it raises DataOverflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

namespace {

DateTime At(std::uint32_t y, std::uint32_t mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi,
            std::uint8_t s, std::int32_t offsetSeconds = 0) {
  return DateTime(CalendarDate(y, mo, d), TimeOfDay(h, mi, s), UTCOffset(offsetSeconds));
}

using Writer = std::function<void(MutableByteRange&)>;

// What the writer leaves in a range of `room` bytes; "overflow" when it raises DataOverflow.
std::string WriteInto(const Writer& write, std::size_t room) {
  // One byte more than the room is allocated and marked, so that a write just past the range is
  // noticed while still inside the vector.
  std::vector<char> area(room + 1, '#');
  MutableByteRange output(area.data(), area.data() + room);
  try {
    write(output);
  } catch (const DataOverflow&) {
    return "overflow";
  }
  EXPECT_EQ(area[room], '#') << "written beyond the room";
  // The writer moves position past what it wrote, so the text is the part from the start of the
  // area to there.
  return std::string(area.data(), output.position);
}

// Weekday and date follow the local fields: 23:59:59 on 29 February UTC is already Wednesday 1
// March at +0530. A year below 1000 is padded to four digits, as in 0099.
TEST(InternetDateTest, FormatsTheInstantInItsZone) {
  EXPECT_EQ(FormatInternetDate(DateTime()).Text(), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(FormatInternetDate(DateTime(0, UTCOffset(-18000))).Text(),
            "Wed, 31 Dec 1969 19:00:00 -0500");
  EXPECT_EQ(FormatInternetDate(951'868'799'000'000, UTCOffset(19800)).Text(),
            "Wed, 01 Mar 2000 05:29:59 +0530");
  EXPECT_EQ(FormatInternetDate(At(9999, 12, 31, 23, 59, 59, -36000)).Text(),
            "Fri, 31 Dec 9999 23:59:59 -1000");
  EXPECT_EQ(FormatInternetDate(At(99, 7, 4, 1, 2, 3)).Text(), "Sat, 04 Jul 0099 01:02:03 +0000");
}

// Cookie readers take the HTTP date as UTC, so it is never written in a local zone.
TEST(InternetDateTest, HTTPDateIsTheInstantInGMT) {
  EXPECT_EQ(FormatHTTPDate(1'717'582'200'000'000).Text(), "Wed, 05 Jun 2024 10:10:00 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(At(2024, 6, 5, 12, 10, 0, 7200))).Text(),
            "Wed, 05 Jun 2024 10:10:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-1'000'000).Text(), "Wed, 31 Dec 1969 23:59:59 GMT");
  // A five-digit year makes the text 30 bytes long, one more than the usual 29, and that no longer
  // fits.
  EXPECT_THROW(FormatHTTPDate(Time(At(10000, 1, 1, 0, 0, 0))), ConstDataCapacityExceeded);
}

// A text of more than 31 bytes raises rather than losing the end of its offset.
TEST(InternetDateTest, TooLongADateRaisesInsteadOfLosingItsEnd) {
  // Each of the two texts is 32 bytes long: the first has a five-digit year, the second the offset
  // "+10000".
  EXPECT_THROW(FormatInternetDate(At(10000, 1, 1, 0, 0, 0)), ConstDataCapacityExceeded);
  EXPECT_THROW(FormatInternetDate(At(2000, 1, 1, 0, 0, 0, 100 * 3600)), ConstDataCapacityExceeded);
}

// Seconds below a whole minute are dropped, but the sign is taken from the full value, so -59
// gives "-0000". Hours have at least two digits and may grow: 360000 seconds are 100 hours, hence
// "+10000".
TEST(InternetDateTest, OffsetShowsHoursAndMinutesWithItsSign) {
  const struct {
    std::int32_t seconds;
    const char* text;
  } cases[] = {
      {19800, "+0530"}, {-12600, "-0330"}, {59, "+0000"},      {-59, "-0000"},
      {0, "+0000"},     {50400, "+1400"},  {360000, "+10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(WriteInto([&](MutableByteRange& out) { WriteUTCOffset(out, c.seconds); }, 16),
              c.text);
  }
}

// Months count from 1 and weekdays from 0 to 6, with 6 as Saturday. A number outside its table
// raises before a name could be read from beyond it.
TEST(InternetDateTest, NamesOutsideTheirTablesRaise) {
  EXPECT_THROW(
      WriteInto([](MutableByteRange& out) { WriteDate(out, At(2000, 13, 1, 0, 0, 0)); }, 40),
      InvalidMonth);
  EXPECT_THROW(WriteInto([](MutableByteRange& out) { WriteMonthAbbreviation(out, 0); }, 4),
               InvalidMonth);
  EXPECT_THROW(WriteInto([](MutableByteRange& out) { WriteWeekdayAbbreviation(out, 7); }, 4),
               InvalidDay);
  EXPECT_EQ(WriteInto([](MutableByteRange& out) { WriteWeekdayAbbreviation(out, 6); }, 4), "Sat");
}

// Numbers and names are cut at the end of the room; a separator that finds no room raises.
TEST(InternetDateTest, ShortRangeCutsNumbersAndRaisesAtSeparators) {
  const DateTime date = At(1970, 1, 1, 12, 34, 56, -12600);
  const Writer writeDate = [&](MutableByteRange& out) { WriteDate(out, date); };
  const Writer writeTime = [&](MutableByteRange& out) { WriteTimeOfDay(out, date.timeOfDay); };
  const Writer writeOffset = [&](MutableByteRange& out) { WriteUTCOffset(out, -12600); };
  const Writer writeAll = [&](MutableByteRange& out) { WriteInternetDate(out, date); };
  const struct {
    const char* name;
    // The table refers to the writers declared above, which outlive it, as does the date they
    // capture by reference.
    const Writer& write;
    std::size_t room;
    const char* expected;
  } cases[] = {
      {"date", writeDate, 16, "Thu, 01 Jan 1970"},
      {"date", writeDate, 15, "Thu, 01 Jan 197"},  // the last digit is missing: cut
      {"date", writeDate, 3, "overflow"},          // the comma is missing
      {"date", writeDate, 1, "overflow"},          // the name is cut, then the comma is missing
      {"time", writeTime, 7, "12:34:5"},
      {"time", writeTime, 5, "overflow"},
      {"offset", writeOffset, 4, "-033"},
      {"offset", writeOffset, 0, "overflow"},  // the sign is missing
      {"internet date", writeAll, 31, "Thu, 01 Jan 1970 12:34:56 -0330"},
      {"internet date", writeAll, 30, "Thu, 01 Jan 1970 12:34:56 -033"},
      {"internet date", writeAll, 25, "overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
    EXPECT_EQ(WriteInto(c.write, c.room), c.expected);
  }
}

}  // namespace

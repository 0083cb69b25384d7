/*
 * Checks integers turned into text and back: formatters with a fixed capacity, parsers that report
 * a status, raise or fall back to a default, a blank-skipping reader, overflow predicates, and the
 * receiver that builds a number from a byte stream. The larger tests walk a table and name the
 * current row with SCOPED_TRACE. Limits such as 4294967295 against 4294967296 recur because a
 * wrapped accumulator would pass for a valid number there. Output variables are preset to
 * recognisable values, so a store made on failure, or one that is missing, shows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/NumberText.h"
#include "Shared/Portable/Vantreel/Values/OverflowChecks.h"

namespace {

constexpr UInt64 kAllOnes = std::numeric_limits<UInt64>::max();

TEST(IntegerTextTest, FormattersPadAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* name;
    // Held as a callable so that a row expected to throw does so inside EXPECT_THROW and not while
    // the table is being built.
    std::function<std::string()> format;
    const char* text;  // null: raises ConstDataCapacityExceeded
  };
  auto text = [](const auto& data) { return data.Text().StdString(); };
  // The second argument is the least number of digits, padded with zeros and not counting the
  // sign: -5 with 3 gives "-005". With a minimum of 0 the value zero has no digits at all. The
  // refusals sit one character past the longest value: 11 digits where UInt32 needs at most 10, a
  // sign plus 11 digits where "-2147483648" takes 11 characters, and 9 hex digits where 32 bits
  // fill 8.
  const Case cases[] = {
      {"zero", [&] { return text(FormatDecimal<UInt32>(0, 1)); }, "0"},
      {"zero with no minimum", [&] { return text(FormatDecimal<UInt32>(0, 0)); }, ""},
      {"padded", [&] { return text(FormatDecimal<UInt32>(7, 3)); }, "007"},
      {"largest 32-bit", [&] { return text(FormatDecimal<UInt32>(4294967295u)); }, "4294967295"},
      {"minimum above capacity", [&] { return text(FormatDecimal<UInt32>(5, 11)); }, nullptr},
      {"largest 64-bit", [&] { return text(FormatDecimal<UInt64>(kAllOnes, 20)); },
       "18446744073709551615"},
      {"most negative 64-bit",
       [&] { return text(FormatDecimal<Int64>(std::numeric_limits<Int64>::min(), 1)); },
       "-9223372036854775808"},
      {"sign on top of the minimum", [&] { return text(FormatDecimal<Int64>(-5, 3)); }, "-005"},
      {"signed positive", [&] { return text(FormatDecimal<Int32>(42, 1)); }, "42"},
      {"most negative 32-bit",
       [&] { return text(FormatDecimal<Int32>(std::numeric_limits<Int32>::min(), 1)); },
       "-2147483648"},
      {"sign beyond 32-bit capacity", [&] { return text(FormatDecimal<Int32>(-1, 11)); }, nullptr},
      {"hex lower case", [&] { return text(FormatHex<UInt32>(255, 1)); }, "ff"},
      {"hex padded", [&] { return text(FormatHex<UInt32>(0xABC, 8)); }, "00000abc"},
      {"hex report name", [&] { return text(FormatHex<UInt64>(1, 16)); }, "0000000000000001"},
      {"hex beyond capacity", [&] { return text(FormatHex<UInt32>(1, 9)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text == nullptr) {
      EXPECT_THROW(c.format(), ConstDataCapacityExceeded);
    } else {
      EXPECT_EQ(c.format(), c.text);
    }
  }
  EXPECT_STREQ(FormatDecimal<UInt64>(12).CString(), "12");  // terminated for C interfaces
}

template <class T>
struct StatusCase {
  const char* text;
  NumeralStatus status;
  // Rows with a failing status put 0 here; ExpectStatuses does not compare it.
  T value;  // when valid
};

// Each text through the parser: the status, and the value stored only when it is valid.
template <class T, std::size_t N>
void ExpectStatuses(const StatusCase<T> (&cases)[N], NumeralStatus (*parse)(UText<UTF8>, T&)) {
  for (const StatusCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    // No valid row in the tables expects 77, so a parser that writes on failure and one that
    // forgets to store on success both fail the check below.
    T value = 77;
    EXPECT_EQ(parse(c.text, value), c.status);
    EXPECT_EQ(value, c.status == NumeralStatus::kValid ? c.value : 77);
  }
}

TEST(IntegerTextTest, ParsersReportStatusAndKeepTheValueOnFailure) {
  // 18446744073709551616 is 2^64, one past the largest value. In "184467440737095516150" the first
  // 20 digits still fit exactly and the 21st overflows, which exercises the multiplication by ten
  // and not just the added digit. A leading sign or blank is not part of an unsigned numeral.
  const StatusCase<UInt64> decimal[] = {
      {"0", NumeralStatus::kValid, 0},
      {"007", NumeralStatus::kValid, 7},
      {"18446744073709551615", NumeralStatus::kValid, kAllOnes},
      {"18446744073709551616", NumeralStatus::kTooLarge, 0},
      // The overflow is found before the bad byte is looked at.
      {"99999999999999999999x", NumeralStatus::kTooLarge, 0},
      {"184467440737095516150", NumeralStatus::kTooLarge, 0},
      {"", NumeralStatus::kNotANumeral, 0},
      {"12a", NumeralStatus::kNotANumeral, 0},
      {" 1", NumeralStatus::kNotANumeral, 0},
      {"+1", NumeralStatus::kNotANumeral, 0},
      {"0x10", NumeralStatus::kNotANumeral, 0},
  };
  ExpectStatuses(decimal, ParseDecimal<UInt64>);

  // Sixteen f digits fill the 64 bits; a 1 followed by sixteen zeros is 2^64 and too large. Both
  // letter cases count as digits, but a "0x" prefix is refused at the x.
  const StatusCase<UInt64> hex[] = {
      {"FFffFFff", NumeralStatus::kValid, 0xFFFFFFFF},
      {"ffffffffffffffff", NumeralStatus::kValid, kAllOnes},
      {"10000000000000000", NumeralStatus::kTooLarge, 0},
      {"0x10", NumeralStatus::kNotANumeral, 0},
      {"g", NumeralStatus::kNotANumeral, 0},
  };
  ExpectStatuses(hex, ParseHexadecimal<UInt64>);

  // The limit on the magnitude depends on the sign: 9223372036854775808 is valid after a minus and
  // too large without one. One leading sign is accepted here, plus included, but it must be
  // followed directly by a digit.
  const StatusCase<Int64> signedCases[] = {
      {"-9223372036854775808", NumeralStatus::kValid, std::numeric_limits<Int64>::min()},
      {"9223372036854775807", NumeralStatus::kValid, std::numeric_limits<Int64>::max()},
      {"+5", NumeralStatus::kValid, 5},
      {"-0", NumeralStatus::kValid, 0},
      {"9223372036854775808", NumeralStatus::kTooLarge, 0},
      {"-9223372036854775809", NumeralStatus::kTooLarge, 0},
      {"-", NumeralStatus::kNotANumeral, 0},
      {"+", NumeralStatus::kNotANumeral, 0},
      {"--5", NumeralStatus::kNotANumeral, 0},
      {"- 5", NumeralStatus::kNotANumeral, 0},
  };
  ExpectStatuses(signedCases, ParseSignedDecimal<Int64>);
}

// The raising parsers turn kTooLarge into NumeralTooLarge and kNotANumeral into NotANumeral, while
// the OrDefault ones answer both failures with the given default. Callers of the latter cannot
// tell a failure from a text that holds the default itself.
TEST(IntegerTextTest, RaisingAndDefaultFlavoursFollowTheStatus) {
  EXPECT_EQ(ParseUInt32("4294967295"), 4294967295u);
  EXPECT_EQ(ParseUInt32("007"), 7u);
  EXPECT_THROW(ParseUInt32("4294967296"), NumeralTooLarge);
  for (const char* bad : {"", "12a", " 1", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseUInt32(bad), NotANumeral);
  }
  EXPECT_EQ(ParseHexUInt32("FFffFFff"), 4294967295u);
  // Nine hex digits: 0x100000000 is 2^32, the first value beyond 32 bits.
  EXPECT_THROW(ParseHexUInt32("100000000"), NumeralTooLarge);
  EXPECT_THROW(ParseHexUInt32("0x10"), NotANumeral);
  EXPECT_EQ(ParseUInt64("18446744073709551615"), kAllOnes);
  EXPECT_THROW(ParseUInt64("18446744073709551616"), NumeralTooLarge);
  EXPECT_EQ(ParseInt64("-12"), -12);
  EXPECT_THROW(ParseInt64("x"), NotANumeral);

  // The failed call must leave the 9 in place; the valid call after it overwrites the same
  // variable.
  UInt32 value = 9;
  EXPECT_EQ(TryParseUInt32("4294967296", value), NumeralStatus::kTooLarge);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(TryParseUInt32("12", value), NumeralStatus::kValid);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(ParseUInt32OrDefault("4294967296", 3), 3u);
  EXPECT_EQ(ParseUInt32OrDefault("", 3), 3u);
  EXPECT_EQ(ParseUInt32OrDefault("8", 3), 8u);
  EXPECT_EQ(ParseUInt64OrDefault("18446744073709551616", 3), 3u);
  // 2^32 is ordinary for the 64-bit flavour; a detour through 32 bits would give 0 or the default
  // 3.
  EXPECT_EQ(ParseUInt64OrDefault("4294967296", 3), 4294967296u);
}

// The lenient sequence-number reader: blanks anywhere, anything else fails to 0, and an overflow
// is caught as it happens (a 20-digit text would wrap a 64-bit accumulator checked only at the
// end).
TEST(IntegerTextTest, BlankIgnoringParserSkipsBlanksAndGivesZeroForEveryFailure) {
  // 18446744073709551617 is 2^64 + 1, which would wrap to 1 and look valid. Leading zeros do not
  // count towards overflow, so the 15-character "000004294967295" still fits. Only the space is
  // skipped: tab and newline fail like a letter, and so do the two UTF-8 bytes of a superscript
  // two. Since failures give 0, the result alone does not separate them from a text "0".
  const struct {
    const char* text;
    UInt32 expected;
  } kCases[] = {
      {" 1 2 ", 12},
      {"0042", 42},
      {"4294967295", 4294967295u},
      {"000004294967295", 4294967295u},
      {"4294967296", 0},
      {"18446744073709551617", 0},
      {"+1", 0},
      {"-1", 0},
      {"1\t", 0},
      {"1a", 0},
      {"1\n", 0},
      {"\xC2\xB2", 0},
      {"", 0},
      {"   ", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUInt32IgnoringBlanks(c.text), c.expected);
  }
}

// Each refused pair sits next to one that just fits. 0x10000 * 0x10000 is 2^32 and would wrap to
// 0, while 0x10000 * 0xFFFF is 0xFFFF0000. In 64 bits, 2^63 + (2^63 - 1) is exactly the largest
// value.
TEST(OverflowChecksTest, RefuseExactlyWhatWouldWrap) {
  EXPECT_TRUE(CanAddUInt32(0xFFFFFFFF, 0));
  EXPECT_FALSE(CanAddUInt32(0xFFFFFFFF, 1));
  // A zero factor needs its own case, since a check that divides the maximum by the first factor
  // would divide by zero.
  EXPECT_TRUE(CanMultiplyUInt32(0, 0xFFFFFFFF));
  EXPECT_FALSE(CanMultiplyUInt32(0x10000, 0x10000));
  EXPECT_TRUE(CanMultiplyUInt32(0x10000, 0xFFFF));
  EXPECT_TRUE(CanAddUInt64(kAllOnes, 0));
  EXPECT_FALSE(CanAddUInt64(kAllOnes, 1));
  EXPECT_TRUE(CanAddUInt64(UInt64(1) << 63, (UInt64(1) << 63) - 1));
  EXPECT_FALSE(CanMultiplyUInt64(UInt64(1) << 32, UInt64(1) << 32));
  EXPECT_TRUE(CanMultiplyUInt64(UInt64(1) << 32, (UInt64(1) << 32) - 1));
  EXPECT_TRUE(IsOverflowMarker(0xFFFFFFFF));
  EXPECT_FALSE(IsOverflowMarker(0xFFFFFFFE));
}

TEST(IntegerMakerTest, StoresOnlyAValidNumeral) {
  struct Case {
    std::vector<std::string> writes;
    UInt32 stored;
  };
  // A numeral may be split between writes and hold spaces or tabs: "12" then " 34" is 1234. One
  // bad byte spoils the rest of the stream, so "12", "x", "3" gives the default and not 123 or 3.
  // Blanks alone, or no write at all, count as no numeral.
  const Case cases[] = {
      {{"12", " 34"}, 1234}, {{"\t4 2 "}, 42},       {{"4294967295"}, 4294967295u},
      {{"12x"}, 99},         {{"12", "x", "3"}, 99}, {{"4294967296"}, 99},
      {{"42949672950"}, 99}, {{"   "}, 99},          {{}, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    // Differs from the default 99, so the failing rows prove that the default is really stored.
    UInt32 output = 0;
    IntegerMaker maker;
    maker.AttachOutput(&output, 99);
    maker.Begin();
    for (const std::string& block : c.writes) {
      maker.WriteBytes(block);
    }
    maker.End();
    EXPECT_EQ(output, c.stored);
  }

  // Begun again, a failed earlier stream does not spoil the next one.
  UInt32 output = 5;
  IntegerMaker maker;
  // Without a default, a failed stream leaves the target as it was: "x" keeps the 5.
  maker.SetOutput(&output);
  ReceiveWholeData(maker, "x");
  EXPECT_EQ(output, 5u);
  ReceiveWholeData(maker, "6");
  EXPECT_EQ(output, 6u);
}

TEST(NumberTextTest, WritesDigitsInAnyBaseAndPads) {
  NumberText hours(7);
  hours.PadTo(2);
  EXPECT_EQ(hours.Text(), "07");
  EXPECT_EQ(NumberText(0).Text(), "0");
  EXPECT_EQ(NumberText(35, 36).Text(), "z");
  // Base 2 with all 64 bits set is the longest text a 64-bit value can have, one digit per bit.
  NumberText bits(kAllOnes, 2);
  EXPECT_EQ(bits.Text().Length(), 64u);
  bits.PadTo(100);  // never beyond the 64 places
  EXPECT_EQ(bits.Text().Length(), 64u);
  EXPECT_EQ(NumberText(1234).ToString(), "1234");
}

}  // namespace

/*
 * Checks the reading of Internet dates from text to DateTime. The lexer splits bytes into tokens
 * for the parser, which calls a TimeRPNSemantics object in postfix order: values are pushed first,
 * then the action that uses them. TimeAutomaton computes the date from these calls, and
 * RecordingSemantics merely lists them, so grammar and calendar rules can be tested apart. Texts
 * are also fed one byte at a time, because tokens may be split between writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "Shared/Portable/Vantreel/Time/TimeLexer.h"
#include "Shared/Portable/Vantreel/Time/TimeParser.h"

namespace {

// The wall-clock fields and the offset, so that two zones of one instant differ.
std::string Fields(const DateTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u %+d", t.date.year, t.date.month,
                unsigned{t.date.day}, unsigned{t.timeOfDay.hour}, unsigned{t.timeOfDay.minute},
                unsigned{t.timeOfDay.second}, t.offset.Seconds());
  return text;
}

// Parses like ParseTime, but hands the text to the lexer one byte per Write.
DateTime ParseByteByByte(const std::string& text) {
  // Semantics, parser and lexer are chained by reference, so they are created in this order and
  // destroyed in reverse.
  TimeAutomaton automaton;
  TimeParser parser(automaton);
  TimeLexer lexer(parser);
  lexer.Begin();
  // The loop variable must be a reference, since its address is used as a one-byte range within
  // the text.
  for (const char& byte : text) {
    lexer.Write(&byte, &byte + 1);
  }
  // A last token such as "GMT" can only be completed here, as no later byte marks its end.
  lexer.End();
  automaton.CheckResult();
  // The zone is asked for after CheckResult, so a text refused there keeps its own exception. The
  // automaton itself accepts a missing zone.
  if (!automaton.IsZoneGiven()) {
    throw NoTimeZone();
  }
  return automaton.Result();
}

// A two-digit year gets 1900 added, so 15 is 1915, while 115 stays the year 115. Offset digits are
// read as hours and minutes without a limit on the minutes: +0199 is 3600 + 99 * 60 = 9540
// seconds. Names of days, months and zones match in either case.
TEST(ParseTimeTest, ReadsTheInternetForms) {
  struct Case {
    const char* text;
    const char* fields;
  } const cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 +0000", "1970-01-01 00:00:00 +0"},
      {"1 Jan 1970 00:00 GMT", "1970-01-01 00:00:00 +0"},
      {"thu, 01 JAN 1970 00:00:00 gmt", "1970-01-01 00:00:00 +0"},
      {"1Jan2015 10:00 GMT", "2015-01-01 10:00:00 +0"},
      {"1 Jan 15 10:00 GMT", "1915-01-01 10:00:00 +0"},
      {"1 Jan 115 10:00 GMT", "0115-01-01 10:00:00 +0"},
      {"1 Jan 2015 10:00 -0800", "2015-01-01 10:00:00 -28800"},
      {"1 Jan 2015 10:00 +0530", "2015-01-01 10:00:00 +19800"},
      {"1 Jan 2015 10:00 +0199", "2015-01-01 10:00:00 +9540"},  // minutes taken as they stand
      {"1 Jan 2015 10:00 GMT \r\n", "2015-01-01 10:00:00 +0"},
      {" \t1 Jan 2015 10:00 UT", "2015-01-01 10:00:00 +0"},
      {"Mon, 5 Jan 2015 10:20:30 EST", "2015-01-05 10:20:30 -18000"},
      {"Mon,5 Jan 2015 10:20:30 edt", "2015-01-05 10:20:30 -14400"},
      {"Mon, 29 Feb 2016 23:59:59 PDT", "2016-02-29 23:59:59 -25200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Fields(ParseTime(c.text)), c.fields);
    EXPECT_EQ(Fields(ParseByteByByte(c.text)), c.fields);
  }
}

// Both routes must fail alike, whole text and single bytes. EXPECT_THROW also accepts a class
// derived from Exception.
template <class Exception>
void ExpectRefused(const std::string& text) {
  EXPECT_THROW(ParseTime(text), Exception);
  EXPECT_THROW(ParseByteByByte(text), Exception);
}

// The exception type is a template argument, so each row holds a pointer to the matching instance
// of ExpectRefused. Hours need two digits, day and month names are taken only in their
// three-letter form, and a year of five digits is refused. Seven bare numbers reach the stack's
// limit before the grammar refuses them, hence StackFull.
TEST(ParseTimeTest, RefusesWithTheExactFailure) {
  struct Case {
    const char* text;
    void (*expect)(const std::string&);
  } const cases[] = {
      {"Fri, 01 Jan 1970 00:00:00 +0000", ExpectRefused<WrongDayOfWeek>},
      {"31 Feb 2015 00:00:00 GMT", ExpectRefused<NoSuchDate>},
      {"Sat, 31 Feb 2015 00:00:00 GMT", ExpectRefused<NoSuchDate>},  // the date is checked first
      {"1 Jan 2015 24:00:00 GMT", ExpectRefused<NoSuchTimeOfDay>},
      {"1 Jan 2015 10:60 GMT", ExpectRefused<NoSuchTimeOfDay>},
      {"1 Jan 2015 10:00:00", ExpectRefused<NoTimeZone>},
      {"1 Jan 2015 10:00:00 Z", ExpectRefused<NoTimeZone>},
      {"1 Jan 2015 1:00 GMT", ExpectRefused<ParsingFailure>},
      {"Thursday, 1 Jan 2015 10:00 GMT", ExpectRefused<ParsingFailure>},
      {"Thur, 1 Jan 2015 10:00 GMT", ExpectRefused<ParsingFailure>},
      {"1 January 2015 10:00 GMT", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015 10:00 GMT.", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015 10:00 +05:30", ExpectRefused<ParsingFailure>},
      {"1 Jan 02015 10:00 GMT", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015 10:00 GMT 5", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015 10:00 GMT 2 Jan 2016 11:00 GMT", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015 10:00 XYZ", ExpectRefused<ParsingFailure>},
      {"Thu 1 Jan 2015 10:00 GMT", ExpectRefused<ParsingFailure>},
      {"1 Jan 2015", ExpectRefused<ParsingFailure>},
      {"", ExpectRefused<ParsingFailure>},
      {"   ", ExpectRefused<ParsingFailure>},
      {"1 2 3 4 5 6 7 GMT", ExpectRefused<StackFull>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.expect(c.text);
  }
}

// A caller can catch InvalidTime alone for a missing date, a time out of range, a wrong weekday
// and an absent zone.
TEST(ParseTimeTest, CalendarFailuresAreInvalidTime) {
  for (const char* text : {"31 Feb 2015 00:00:00 GMT", "1 Jan 2015 24:00:00 GMT",
                           "Fri, 01 Jan 1970 00:00:00 +0000", "1 Jan 2015 10:00"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseTime(text), InvalidTime);
  }
}

// With a zone in the text the instant is kept and shown in the default zone: 10:00 -0800 is 18:00
// at 0. Without one the fields are kept and the default offset is attached, so 10:00 stays 10:00.
TEST(ParseTimeTest, DefaultZoneMovesAZoneAndSuppliesAMissingOne) {
  EXPECT_EQ(Fields(ParseTimeWithDefaultZone("1 Jan 2015 10:00 -0800", UTCOffset(0))),
            "2015-01-01 18:00:00 +0");
  EXPECT_EQ(Fields(ParseTimeWithDefaultZone("1 Jan 2015 10:00", UTCOffset(3600))),
            "2015-01-01 10:00:00 +3600");
  EXPECT_EQ(Fields(ParseTimeWithDefaultZone("1 Jan 2015 10:00 Z", UTCOffset(3600))),
            "2015-01-01 10:00:00 +3600");  // a military letter gives no zone
  EXPECT_EQ(Fields(ParseTimeWithDefaultZone("31 Dec 2015 23:30 GMT", UTCOffset(3600))),
            "2016-01-01 00:30:00 +3600");
}

// Records the calls of the parser.
struct RecordingSemantics : TimeRPNSemantics {
  // Reset is listed like the other calls and does not clear the list, so that a test can see it
  // come first.
  void Reset() override { calls.push_back("Reset"); }
  // Values are stored as decimal text to share one ordered list with the action names.
  void Push(std::int32_t value) override { calls.push_back(std::to_string(value)); }
  void CenturyYear() override { calls.push_back("CenturyYear"); }
  void MakeDate() override { calls.push_back("MakeDate"); }
  void CheckWeekday() override { calls.push_back("CheckWeekday"); }
  void TimeWithSeconds() override { calls.push_back("TimeWithSeconds"); }
  void TimeWithoutSeconds() override { calls.push_back("TimeWithoutSeconds"); }
  void NamedZone() override { calls.push_back("NamedZone"); }
  void PlusOffset() override { calls.push_back("PlusOffset"); }
  void MinusOffset() override { calls.push_back("MinusOffset"); }
  void MilitaryZone() override { calls.push_back("MilitaryZone"); }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// No calendar rule is applied on this route, only the grammar. The acceptance check does not end
// the test, so the calls are returned for comparison in either case.
Calls Record(const std::string& text) {
  RecordingSemantics semantics;
  TimeParser parser(semantics);
  TimeLexer lexer(parser);
  lexer.Begin();
  lexer.Write(text.data(), text.data() + text.size());
  lexer.End();
  EXPECT_TRUE(parser.IsAccepted());
  return semantics.calls;
}

// HTTP dates read as the instant they name, in every form a peer's head uses; a text that is no
// date, or names none that exists, is none, never a raise.
TEST(ParseTimeTest, ReadsHTTPDates) {
  // Built without an offset, it counts as UTC, which is why 09:49:37 +0100 must give the same
  // instant. A date without a zone is read as UTC too, where ParseTime would raise NoTimeZone.
  const Time sunday = static_cast<Time>(DateTime(CalendarDate(1994, 11, 6), TimeOfDay(8, 49, 37)));
  const struct {
    const char* text;
    std::optional<Time> instant;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", sunday},
      {"Sun, 06 Nov 1994 08:49:37 UT", sunday},
      {"Sun, 06 Nov 1994 09:49:37 +0100", sunday},
      {"06 Nov 1994 08:49:37", sunday},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.instant);
  }
}

// The weekday is pushed first but checked after MakeDate, once there is a date to compare it with.
// "-0130" arrives as the plain number 130, leaving the split into hours and minutes to
// MinusOffset. A two-digit year is followed by CenturyYear, a four-digit one is not.
TEST(TimeParserTest, RunsTheActionsInTheOrderTheProductionsComplete) {
  struct Case {
    const char* text;
    Calls calls;
  } const cases[] = {
      {"Mon, 5 Jan 2015 10:20 GMT",
       {"Reset", "1", "5", "1", "2015", "MakeDate", "CheckWeekday", "10", "20",
        "TimeWithoutSeconds", "0", "NamedZone"}},
      {"05 Jan 15 10:20:30 -0130",
       {"Reset", "5", "1", "15", "CenturyYear", "MakeDate", "10", "20", "30", "TimeWithSeconds",
        "130", "MinusOffset"}},
      {"5 Jan 2015 10:20 a",
       {"Reset", "5", "1", "2015", "MakeDate", "10", "20", "TimeWithoutSeconds", "3600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Record(c.text), c.calls);
  }
}

TEST(TimeParserTest, ZoneWordsPushTheirOffsets) {
  struct Zone {
    const char* word;
    const char* seconds;
  } const zones[] = {
      {"UT", "0"},       {"GMT", "0"},      {"EST", "-18000"}, {"EDT", "-14400"}, {"CST", "-21600"},
      {"CDT", "-18000"}, {"MST", "-25200"}, {"MDT", "-21600"}, {"PST", "-28800"}, {"PDT", "-25200"},
      {"A", "3600"},     {"I", "32400"},    {"K", "36000"},    {"M", "43200"},    {"N", "-3600"},
      {"Y", "-43200"},   {"Z", "0"},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.word);
    const Calls calls = Record(std::string("1 Jan 2015 10:00 ") + zone.word);
    // After a zone name NamedZone follows the pushed value, which is then last but one; after a
    // single letter the value itself is last.
    const bool named = std::string(zone.word).size() > 1;
    // This must stop the test, because the index below would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - (named ? 2 : 1)], zone.seconds);
  }
  EXPECT_THROW(ParseTime("1 Jan 2015 10:00 J"), ParsingFailure);  // no zone letter J
}

}  // namespace

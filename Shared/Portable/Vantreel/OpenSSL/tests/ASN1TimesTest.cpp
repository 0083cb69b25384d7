/*
 * Tests the conversions between ASN.1 times and the program's own times. RawTime builds unchecked
 * ASN.1 values, so malformed text reaches TimeFromASN1Time just as well-formed text does. The
 * first test covers parsing and refusal, the second the way back through ASN1TimeFromTime and the
 * clock-based functions.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// An ASN.1 time holding the text as it stands, unchecked (as a peer's certificate may).
AutoASN1_UTCTIME RawTime(const std::string& text) {
  // Fifteen characters is the length of YYYYMMDDHHMMSSZ, a GeneralizedTime. Any other length is
  // labelled UTCTime, including the malformed cases.
  AutoASN1_UTCTIME time(
      ASN1_STRING_type_new(text.size() == 15 ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME));
  ASN1_STRING_set(time.Get(), text.data(), static_cast<int>(text.size()));
  return time;
}

DateTime UTC(std::uint32_t year, std::uint32_t month, std::uint8_t day, std::uint8_t hour,
             std::uint8_t minute, std::uint8_t second) {
  return DateTime(CalendarDate(year, month, day), TimeOfDay(hour, minute, second));
}

TEST(ASN1TimesTest, ReadsBothFormsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    std::optional<DateTime> expected;  // nullopt: InvalidASN1_TIME
  };
  // A two-digit year of 49 means 2049 and 50 means 1950, so 2050 needs the four-digit form. 29
  // February exists in 2000, which is divisible by 400, but not in 2001.
  const Case cases[] = {
      {"491231235959Z", UTC(2049, 12, 31, 23, 59, 59)},
      {"500101000000Z", UTC(1950, 1, 1, 0, 0, 0)},
      {"20500101000000Z", UTC(2050, 1, 1, 0, 0, 0)},
      {"000229120000Z", UTC(2000, 2, 29, 12, 0, 0)},
      {"4912312359590Z", std::nullopt},  // 14 characters
      {"49123123595aZ", std::nullopt},   // a non-digit
      {"491231235959X", std::nullopt},   // not "Z"
      {"491331235959Z", std::nullopt},   // month 13
      {"010229120000Z", std::nullopt},   // 29 February of a common year
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AutoASN1_UTCTIME time = RawTime(c.text);
    if (c.expected.has_value()) {
      EXPECT_EQ(TimeFromASN1Time(time.Get()), *c.expected);
    } else {
      EXPECT_THROW(TimeFromASN1Time(time.Get()), InvalidASN1_TIME);
    }
  }
  EXPECT_THROW(TimeFromASN1Time(nullptr), InvalidASN1_TIME);
}

TEST(ASN1TimesTest, TimesRoundTripInWholeSeconds) {
  for (const DateTime& when : {UTC(1970, 1, 1, 0, 0, 0), UTC(2049, 12, 31, 23, 59, 59),
                               UTC(2050, 1, 1, 0, 0, 0), UTC(1999, 6, 30, 8, 7, 6)}) {
    SCOPED_TRACE(Time(when));
    // The added 999'999 stays within the same second, so getting the same time back shows that the
    // fraction is dropped and not rounded up.
    const AutoASN1_UTCTIME time = ASN1TimeFromTime(Time(when) + 999'999);
    EXPECT_EQ(TimeFromASN1Time(time.Get()), when);
  }
  // The later time is made first and the current time read after it. If the clock passes a second
  // in between, the span is 3599 instead of 3600, which is why both are accepted.
  const std::int64_t span = DateTime(TimeFromASN1Time(ASN1TimeFromNowPlus(3600).Get()))
                                .SecondsSince(TimeFromASN1Time(ASN1TimeNow().Get()));
  EXPECT_GE(span, 3599);
  EXPECT_LE(span, 3600);
}

}  // namespace

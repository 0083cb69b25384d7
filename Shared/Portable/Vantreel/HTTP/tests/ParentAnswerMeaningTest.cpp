#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"

namespace {

// Every status that a road meets, with the one meaning each has on every road: a refusal of what
// was posted only where the content is judged, a request to slow down for the pace, the road's own
// refusal for trust, path and proxy answers.
TEST(ParentAnswerMeaningTest, EachStatusHasOneMeaning) {
  struct Case {
    std::int32_t status;
    ParentAnswer meaning;
  };
  const Case cases[] = {
      {200, ParentAnswer::kTaken},          {204, ParentAnswer::kTaken},
      {400, ParentAnswer::kRefusesContent}, {413, ParentAnswer::kRefusesContent},
      {415, ParentAnswer::kRefusesContent}, {422, ParentAnswer::kRefusesContent},
      {408, ParentAnswer::kSlowsDown},      {429, ParentAnswer::kSlowsDown},
      {503, ParentAnswer::kSlowsDown},      {301, ParentAnswer::kRefusesRoad},
      {401, ParentAnswer::kRefusesRoad},    {403, ParentAnswer::kRefusesRoad},
      {404, ParentAnswer::kRefusesRoad},    {405, ParentAnswer::kRefusesRoad},
      {407, ParentAnswer::kRefusesRoad},    {409, ParentAnswer::kRefusesRoad},
      {500, ParentAnswer::kFails},          {502, ParentAnswer::kFails},
      {504, ParentAnswer::kFails},          {0, ParentAnswer::kFails},
      {100, ParentAnswer::kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ParentAnswerOf(c.status), c.meaning);
    EXPECT_EQ(IsJudgedByTheRoad(ParentAnswerOf(c.status)),
              c.meaning != ParentAnswer::kTaken && c.meaning != ParentAnswer::kFails);
  }
}

// What a refusal points at, for the line an administrator reads: size only for 413.
TEST(ParentAnswerMeaningTest, EachRefusalPointsAtOneCause) {
  struct Case {
    std::int32_t status;
    RefusalCause cause;
  };
  const Case cases[] = {
      {404, RefusalCause::kPath},        {405, RefusalCause::kPath},
      {407, RefusalCause::kProxyCredentials},
      {401, RefusalCause::kTrust},       {403, RefusalCause::kTrust},
      {413, RefusalCause::kBodySize},    {200, RefusalCause::kNotAccepted},
      {400, RefusalCause::kOther},       {422, RefusalCause::kOther},
      {415, RefusalCause::kOther},       {409, RefusalCause::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RefusalCauseOf(c.status), c.cause);
  }
}

// Retry-After in both its forms, the date against the time given; anything else asks no wait.
TEST(ParentAnswerMeaningTest, RetryAfterIsReadInSecondsOrAsADate) {
  const Time now = static_cast<Time>(DateTime(CalendarDate(1994, 11, 6), TimeOfDay(8, 49, 27)));
  constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
  struct Case {
    const char* value;
    std::optional<std::int64_t> delay;
  };
  const Case cases[] = {
      {"10", 10 * kSecond},
      {" 0\t", 0},
      {"120", 120 * kSecond},
      {"86400", kMostRetryAfter},
      {"86401", kMostRetryAfter},
      {"100000", kMostRetryAfter},
      {"99999999999999999999999", kMostRetryAfter},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10 * kSecond},
      {"Sun, 06 Nov 1994 08:49:17 GMT", 0},
      {"Mon, 06 Dec 1999 08:49:37 GMT", kMostRetryAfter},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfterDelay(UText<UTF8>(c.value), now), c.delay);
  }
}

}  // namespace

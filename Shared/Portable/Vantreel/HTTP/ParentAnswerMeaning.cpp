#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"

#include <array>
#include <string_view>

#include "Shared/Portable/Vantreel/Time/DateTime.h"

namespace {

constexpr std::array<std::string_view, 7> kDayNames{"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The number of `digits` digits at `at`; false when one of them is no digit.
bool Number(std::string_view text, std::size_t at, std::size_t digits, std::uint32_t& value) {
  value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (!IsDigit(text[i])) {
      return false;
    }
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": its instant, or none.
std::optional<Time> PreferredHTTPDate(std::string_view text) {
  constexpr std::string_view kShape = "Ddd, DD Mmm YYYY HH:MM:SS GMT";
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char shape = kShape[i];
    if ((shape == ',' || shape == ' ' || shape == ':' || shape == 'G' || shape == 'T') &&
        text[i] != shape) {
      return std::nullopt;
    }
  }
  if (text.substr(26, 3) != "GMT") {
    return std::nullopt;
  }
  bool knownDay = false;
  for (const std::string_view day : kDayNames) {
    knownDay = knownDay || text.substr(0, 3) == day;
  }
  std::uint32_t month = 0;
  for (std::uint32_t m = 0; m < kMonthNames.size(); ++m) {
    if (text.substr(8, 3) == kMonthNames[m]) {
      month = m + 1;
    }
  }
  std::uint32_t day = 0;
  std::uint32_t year = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  if (!knownDay || month == 0 || !Number(text, 5, 2, day) || !Number(text, 12, 4, year) ||
      !Number(text, 17, 2, hour) || !Number(text, 20, 2, minute) || !Number(text, 23, 2, second)) {
    return std::nullopt;
  }
  const DateTime date(CalendarDate(year, month, static_cast<std::uint8_t>(day)),
                      TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                static_cast<std::uint8_t>(second)));
  if (!date.IsValid()) {
    return std::nullopt;
  }
  return static_cast<Time>(date);
}

}  // namespace

ParentAnswer ParentAnswerOf(std::int32_t status) noexcept {
  switch (status) {
    case 400:
    case 413:
    case 415:
    case 422:
      return ParentAnswer::kRefusesContent;
    case 408:
    case 429:
    case 503:
      return ParentAnswer::kSlowsDown;
    default:
      break;
  }
  if (status >= 200 && status < 300) {
    return ParentAnswer::kTaken;
  }
  if (status >= 300 && status < 500) {
    return ParentAnswer::kRefusesRoad;
  }
  return ParentAnswer::kFails;
}

RefusalCause RefusalCauseOf(std::int32_t status) noexcept {
  switch (status) {
    case 404:
    case 405:
      return RefusalCause::kPath;
    case 407:
      return RefusalCause::kProxyCredentials;
    case 401:
    case 403:
      return RefusalCause::kTrust;
    case 413:
      return RefusalCause::kBodySize;
    default:
      break;
  }
  return status >= 200 && status < 300 ? RefusalCause::kNotAccepted : RefusalCause::kOther;
}

bool PaceOutlivesATake(std::int32_t status) noexcept { return status == 429; }

bool IsJudgedByTheRoad(ParentAnswer answer) noexcept {
  return answer == ParentAnswer::kRefusesContent || answer == ParentAnswer::kSlowsDown ||
         answer == ParentAnswer::kRefusesRoad;
}

std::optional<std::int64_t> RetryAfterDelay(UText<UTF8> value, Time now) noexcept {
  const std::string_view text = Trimmed(value.View());
  if (text.empty()) {
    return std::nullopt;
  }
  if (IsDigit(text.front())) {
    std::int64_t delay = 0;
    for (const char c : text) {
      if (!IsDigit(c)) {
        return std::nullopt;
      }
      delay = delay * 10 + (c - '0');
      if (delay * kMicrosecondsPerSecond >= kMostRetryAfter) {
        delay = kMostRetryAfter / kMicrosecondsPerSecond;  // the rest may only make it longer
      }
    }
    return delay * kMicrosecondsPerSecond;
  }
  try {
    const std::optional<Time> at = PreferredHTTPDate(text);
    if (!at) {
      return std::nullopt;
    }
    if (*at <= now) {
      return 0;
    }
    return *at - now < kMostRetryAfter ? *at - now : kMostRetryAfter;
  } catch (const std::exception&) {
    return std::nullopt;  // a date the calendar cannot place
  }
}

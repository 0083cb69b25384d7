#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"

#include <string_view>

#include "Shared/Portable/Vantreel/Time/ParseTime.h"

namespace {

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
  const std::optional<Time> at = ParseHTTPDate(value);
  if (!at) {
    return std::nullopt;
  }
  if (*at <= now) {
    return 0;
  }
  return *at - now < kMostRetryAfter ? *at - now : kMostRetryAfter;
}

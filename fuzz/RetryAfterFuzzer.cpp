// Retry-After values of a parent's answers (RetryAfterDelay): any bytes give a wait within
// kMostRetryAfter, never below 0, or none; a value of digits alone always gives one, the number of
// seconds it says (at most the cap), and a value with a byte that no form allows gives none.
#include <algorithm>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UText<UTF8> value(text.data(), text.data() + text.size());
  const Time now = 784111777000000;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::optional<std::int64_t> delay = RetryAfterDelay(value, now);
  if (delay) {
    FUZZ_CHECK(*delay >= 0 && *delay <= kMostRetryAfter);
  }
  const bool digits =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    FUZZ_CHECK(delay.has_value());
    if (text.size() <= 5) {
      std::int64_t seconds = 0;
      for (const char c : text) {
        seconds = seconds * 10 + (c - '0');
      }
      FUZZ_CHECK(*delay == std::min<std::int64_t>(seconds * 1000000, kMostRetryAfter));
    }
  }
  constexpr std::string_view kInNoForm("\r\n\0-+.;", 7);
  if (text.find_first_of(kInNoForm) != std::string_view::npos) {
    FUZZ_CHECK(!delay.has_value());
  }
  return 0;
}

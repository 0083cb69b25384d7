/*
 * Converts between byte counts, rates and durations, cutting results at the 64-bit limits where a
 * cast or a sum would leave the range. TimeForBytes passes its quotient through TruncateToTime, so
 * both share one upper cut.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleRates.h"

#include <limits>

namespace {

constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
// 2^63 and 2^64 as doubles: the first values that do not fit.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

double BytesPerMicrosecond(std::uint64_t bytes, std::uint64_t duration) noexcept {
  return static_cast<double>(bytes) / static_cast<double>(duration == 0 ? 1 : duration);
}

std::int64_t TimeForBytes(std::uint64_t bytes, double rate) noexcept {
  // Written as a negation so that NaN, which fails every comparison, is treated like a rate of 0.
  if (!(rate > 0.0)) {
    return kLongest;
  }
  return TruncateToTime(static_cast<double>(bytes) / rate);
}

std::int64_t TruncateToTime(double time) noexcept {
  if (!(time > 0.0)) {
    return 0;
  }
  return time >= kTwoTo63 ? kLongest : static_cast<std::int64_t>(time);
}

std::uint64_t BytesInTime(double rate, std::uint64_t duration) noexcept {
  const double bytes = static_cast<double>(duration) * rate;
  if (!(bytes > 0.0)) {
    return 0;
  }
  return bytes >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(bytes);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of a alone tells
    // which limit was passed.
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : kLongest;
  }
  return sum;
}

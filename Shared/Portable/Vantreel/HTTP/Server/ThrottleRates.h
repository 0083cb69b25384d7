#pragma once
#include <cstdint>

// The arithmetic of throttling: rates in bytes per microsecond (double), byte counts and times in
// unsigned microseconds; results that a double cannot carry into 64 bits are cut at the largest
// value instead of being undefined. Threads: pure functions.

// Bytes divided by the duration; a duration of 0 counts as 1.
double BytesPerMicrosecond(std::uint64_t bytes, std::uint64_t duration) noexcept;
// The whole microseconds the bytes take at the rate (truncated); 2^63 - 1 when the rate is 0 or
// the time would be longer than that.
std::int64_t TimeForBytes(std::uint64_t bytes, double rate) noexcept;
// The whole bytes sent at the rate over the duration (truncated), at most 2^64 - 1.
std::uint64_t BytesInTime(double rate, std::uint64_t duration) noexcept;

// A time in microseconds truncated to whole ones: 0 for a negative time (or NaN), 2^63 - 1 for
// one longer than that.
std::int64_t TruncateToTime(double time) noexcept;

// a + b, held at the int64 limits instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept;
// a - b of two unsigned readings taken as a signed difference (modulo 2^64, so a reading that is
// earlier gives a negative result and nothing overflows).
inline std::int64_t SignedDifference(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::int64_t>(a - b);
}

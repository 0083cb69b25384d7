#pragma once
#include <cstdint>

// The units of sizes and durations, each defined here once: sizes are counted in bytes, durations in
// microseconds (the unit of Time, Time.h), and a few calendar sums in whole seconds.
// Threads: constants.
inline constexpr std::uint64_t kBytesPerKiB = 1024;
inline constexpr std::uint64_t kBytesPerMiB = 1024 * kBytesPerKiB;

inline constexpr std::int64_t kMicrosecondsPerMillisecond = 1'000;
inline constexpr std::int64_t kMicrosecondsPerSecond = 1'000 * kMicrosecondsPerMillisecond;
inline constexpr std::int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
inline constexpr std::int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
inline constexpr std::int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;

inline constexpr std::int64_t kSecondsPerMinute = 60;
inline constexpr std::int64_t kSecondsPerHour = 60 * kSecondsPerMinute;
inline constexpr std::int64_t kSecondsPerDay = 24 * kSecondsPerHour;

#pragma once
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Text/Units.h"

// The relay's one representation of time: a signed count of microseconds since 1970-01-01 00:00:00
// UTC (86,400,000,000 per day). Time-outs, intervals and ages are counts in the same unit; as a
// duration the largest value, kNoTimeLimit, means no limit. A DateTime converts to its instant with
// Time(dateTime) (DateTime.h); the units (kMicrosecondsPerSecond ...) are in Units.h. Threads: a
// plain value.
using Time = std::int64_t;

// A time-out or interval without limit.
inline constexpr std::int64_t kNoTimeLimit = std::numeric_limits<std::int64_t>::max();

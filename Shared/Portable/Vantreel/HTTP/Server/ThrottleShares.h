#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

class HTTPServerConfiguration;

// The number of senders of each throttle group (texts compared byte by byte).
using ThrottleGroupCounts = std::map<CopiedUString<UTF8>, std::uint32_t, TextOrder>;

// The server-wide throttle limits divided among the answers in progress, computed once per cycle
// of the pump from the number of senders (every kind of answer counts): each sender's share of
// "ThrottleKBPS" (fixed), of "DynamicThrottleMaxKBPS" and "DynamicThrottleMinKBPS" (maximum,
// minimum; all in bytes per second, 0 = none) and of "DynamicThrottlePercentage" (a fraction),
// and the number of senders in each throttle group. An answer that starts or ends changes every
// other's share from the next cycle on. Threads: a plain value.
struct ThrottleShares {
  // The share of a KB-per-second setting: 0 for 0, k * 1,024 for no senders, else k * 1,024 divided
  // by the count (integer division) and at least 1.
  static std::uint64_t PerSenderShare(std::uint32_t kilobytesPerSecond, std::uint32_t count) noexcept;
  // The fraction divided by the count; the fraction itself for no senders.
  static double PercentageShare(double fraction, std::uint32_t count) noexcept;

  ThrottleShares() = default;
  ThrottleShares(const HTTPServerConfiguration& configuration, std::uint32_t count,
                 ThrottleGroupCounts groups);

  std::uint64_t maximum = 0;
  std::uint64_t minimum = 0;
  double percentage = 0.0;
  std::uint64_t fixed = 0;
  ThrottleGroupCounts groups;
};

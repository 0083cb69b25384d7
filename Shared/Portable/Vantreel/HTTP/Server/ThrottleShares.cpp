/*
 * Divides the server-wide throttle settings evenly among the senders of a cycle, keeping 0 as the
 * mark for no limit.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleShares.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

std::uint64_t ThrottleShares::PerSenderShare(std::uint32_t kilobytesPerSecond,
                                             std::uint32_t count) noexcept {
  const std::uint64_t bytes = kilobytesPerSecond * kBytesPerKiB;
  // A setting of 0 has to leave here, because the lower bound of 1 below would turn "no limit"
  // into one byte per second.
  if (bytes == 0 || count == 0) {
    return bytes;
  }
  // For example, 1 KB per second among 2,000 senders is 1,024 / 2,000 = 0 in integers, which would
  // read as no limit; the bound makes it 1.
  return std::max<std::uint64_t>(bytes / count, 1);
}

double ThrottleShares::PercentageShare(double fraction, std::uint32_t count) noexcept {
  return count == 0 ? fraction : fraction / count;
}

ThrottleShares::ThrottleShares(const HTTPServerConfiguration& configuration, std::uint32_t count,
                               ThrottleGroupCounts groupCounts)
    : maximum(PerSenderShare(configuration.DynamicThrottleMaxKBPS, count)),
      minimum(PerSenderShare(configuration.DynamicThrottleMinKBPS, count)),
      percentage(PercentageShare(configuration.DynamicThrottlePercentage, count)),
      fixed(PerSenderShare(configuration.ThrottleKBPS, count)),
      groups(std::move(groupCounts)) {}

/*
 * Turns a setting in megabytes into a byte count.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

std::uint64_t GetHTTPServerBodySizeLimit() {
  std::int32_t megabytes = 100;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", megabytes);
  constexpr std::uint64_t kLargestLimit = 0xFFFFFFFFu;
  // Shifted in 64 bits, 5,000 MB gives 5,242,880,000, which the cap then lowers; a 32-bit shift
  // would wrap.
  return std::min(static_cast<std::uint64_t>(static_cast<std::uint32_t>(megabytes)) << 20,
                  kLargestLimit);
}

/*
 * Turns the throttling headers of a request into DownloadThrottleOptions; malformed numbers become
 * 0, so a bad header reads like an absent one. ReadThrottleHeaders takes the group from
 * ThrottleGroupOfRequest, which can also be called alone and then does its own search without the
 * prefix test.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ReadThrottleHeaders.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::uint64_t kLargestRate = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kWholeLink = 100;

// The header's first value as a number; 0 when absent, not a numeral or above 2^63 - 1.
std::int64_t ReadNumber(const HTTPHeaderMap& headers, UText<UTF8> name) {
  std::uint64_t value = 0;
  // The value counts only after a valid parse, and the limit is tested while it is still unsigned:
  // 2^63 gives 0 here, where the cast alone would make it negative.
  if (ParseDecimal(headers.FindFirst(name), value) != NumeralStatus::kValid ||
      value > kLargestRate) {
    return 0;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

CopiedUString<UTF8> ThrottleGroupOfRequest(const HTTPHeaderMap& headers, const IPAddress& client) {
  const UText<UTF8> group = headers.FindFirst("x-vyd-download-throttlegroup");
  if (TextEqualsIgnoringCase(group, "ipaddress")) {
    return CopiedUString<UTF8>(IPAddress::Format(client).Text());
  }
  return CopiedUString<UTF8>(group);
}

DownloadThrottleOptions ReadThrottleHeaders(const HTTPHeaderMap& headers, const IPAddress& client) {
  DownloadThrottleOptions options;
  // Every field below has this prefix: most requests carry none, and cost one search.
  if (!headers.HasNameStartingWith("x-vyd-")) {
    return options;
  }
  options.bytesPerSecond = ReadNumber(headers, "x-vyd-download-bytespersecond");
  options.group = ThrottleGroupOfRequest(headers, client);
  options.dynamic.enabled = ReadNumber(headers, "x-vyd-dynamic-enabled") != 0;
  options.dynamic.maximumBytesPerSecond = ReadNumber(headers, "x-vyd-dynamic-maxbytespersecond");
  options.dynamic.minimumBytesPerSecond = ReadNumber(headers, "x-vyd-dynamic-minbytespersecond");
  // The cut to 100 must come before the narrowing: 300 gives 100, while a bare cast to eight bits
  // would give 44.
  options.dynamic.percentage = static_cast<std::uint8_t>(
      std::min(ReadNumber(headers, "x-vyd-dynamic-percentage"), kWholeLink));
  return options;
}

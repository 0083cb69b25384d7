#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The throttling a client asks of the serving side, sent as request headers: the rate it wants to
// be sent at, the group whose rate it shares, and dynamic throttling, under which the server may
// ask for a back-channel of arrival times (HTTPRequestSender.h). Plain values.

struct DynamicThrottleOptions {
  DynamicThrottleOptions() = default;
  DynamicThrottleOptions(bool enabled, std::int64_t maximumBytesPerSecond,
                         std::int64_t minimumBytesPerSecond, std::uint8_t percentage)
      : enabled(enabled),
        maximumBytesPerSecond(maximumBytesPerSecond),
        minimumBytesPerSecond(minimumBytesPerSecond),
        percentage(percentage) {}

  bool enabled = false;
  std::int64_t maximumBytesPerSecond = 0;
  std::int64_t minimumBytesPerSecond = 0;
  // Sent as it is, also above 100; the requester that builds it from settings caps it.
  std::uint8_t percentage = 0;
};

struct DownloadThrottleOptions {
  DownloadThrottleOptions() = default;
  DownloadThrottleOptions(std::int64_t bytesPerSecond, UText<UTF8> group,
                          const DynamicThrottleOptions& dynamic)
      : bytesPerSecond(bytesPerSecond), group(group), dynamic(dynamic) {}

  // 0: no limit asked for.
  std::int64_t bytesPerSecond = 0;
  CopiedUString<UTF8> group;
  DynamicThrottleOptions dynamic;
};

// Writes the throttle's request header fields into the request, each whole (Header, value,
// EndHeader), in this order: "x-vyd-download-bytespersecond" when bytes per second is not 0,
// "x-vyd-download-throttlegroup" when it is not 0 and the group is not empty; when dynamic
// throttling is enabled "x-vyd-dynamic-enabled" "1", "x-vyd-dynamic-maxbytespersecond",
// "x-vyd-dynamic-minbytespersecond" and "x-vyd-dynamic-percentage". Numbers in decimal.
void AddThrottleHeaders(HTTPRequestReceiver& request, const DownloadThrottleOptions& throttle);

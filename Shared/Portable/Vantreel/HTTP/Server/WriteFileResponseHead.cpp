#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"

#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

namespace {

// Appends what fits of the text.
void Put(MutableByteRange& output, UText<UTF8> text) { CopyRangeIntoOutput(output, text); }

// The internet date of the instant in UTC, formatted once per second and thread: every answer
// carries one, and the text changes only with the second it shows.
UText<UTF8> CurrentInternetDate(Time now) {
  struct Cached {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    ConstData<31> text;
  };
  thread_local Cached cached;
  const std::int64_t second =
      now / kMicrosecondsPerSecond - (now % kMicrosecondsPerSecond < 0 ? 1 : 0);
  if (second != cached.second) {
    cached.text = FormatInternetDate(now, UTCOffset());
    cached.second = second;
  }
  return cached.text.Text();
}

}  // namespace

void WriteFileResponseHead(MutableByteRange& output, const HTTPServerConfiguration& configuration,
                           const DownloadThrottleOptions& throttle, bool closes) {
  Put(output, UText<UTF8>("Server: TarvokHTTPServer\r\nDate: "));
  Put(output, CurrentInternetDate(CurrentTime()));
  Put(output, UText<UTF8>("\r\n"));
  if (!configuration.UseKeepAlive || closes) {
    Put(output, UText<UTF8>("Connection: close\r\n"));
  }
  if (configuration.DynamicThrottleEnabled && throttle.dynamic.enabled) {
    Put(output, UText<UTF8>("x-vyd-sendbackchannel: 1\r\n"));
  }
}

ResponseHeadExtras MakeResponseHeadExtras(const HTTPServerConfiguration& configuration,
                                          const DownloadThrottleOptions& throttle, bool closes) {
  ResponseHeadExtras extras;
  MutableByteRange output(extras.Buffer(), extras.Buffer() + kResponseHeadExtrasBytes);
  WriteFileResponseHead(output, configuration, throttle, closes);
  extras.SetLength(static_cast<std::size_t>(output.position - extras.Buffer()));
  return extras;
}

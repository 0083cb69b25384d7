/*
 * Builds header lines directly in the caller's byte range and adds no blank line, so the head
 * stays open for more lines. Each piece goes through Put, which moves the output's position on,
 * and MakeResponseHeadExtras relies on that movement to learn how much was written.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"

#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

// Appends what fits of the text.
void Put(MutableByteRange& output, UText<UTF8> text) { CopyRangeIntoOutput(output, text); }

}  // namespace

void WriteFileResponseHead(MutableByteRange& output, const HTTPServerConfiguration& configuration,
                           const DownloadThrottleOptions& throttle, bool closes) {
  Put(output, UText<UTF8>("Server: TarvokHTTPServer\r\n"));
  const UText<UTF8> date = AnswerDateText(CurrentTime());
  if (!date.IsEmpty()) {
    Put(output, UText<UTF8>("Date: "));
    Put(output, date);
    Put(output, UText<UTF8>("\r\n"));
  }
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
  // The position started at the buffer's beginning, so its distance from there is the length: 26
  // when only the Server line with its CR LF was written.
  extras.SetLength(static_cast<std::size_t>(output.position - extras.Buffer()));
  return extras;
}

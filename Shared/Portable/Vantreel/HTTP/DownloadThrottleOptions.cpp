/*
 * Turns a throttle's plain values into request header fields, pushed one after another into the
 * caller's receiver; each field is closed before the next is opened.
 */
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

void AddField(HTTPRequestReceiver& request, UText<UTF8> name, UText<UTF8> value) {
  ReceiveWholeData(request.Header(name), value);
  request.EndHeader();
}

void AddNumberField(HTTPRequestReceiver& request, UText<UTF8> name, std::int64_t value) {
  // The formatted number is a temporary that lives until AddField returns, so the text passed on
  // stays valid for the whole call.
  AddField(request, name, FormatDecimal<Int64>(value).Text());
}

}  // namespace

void AddThrottleHeaders(HTTPRequestReceiver& request, const DownloadThrottleOptions& throttle) {
  if (throttle.bytesPerSecond != 0) {
    AddNumberField(request, "x-vyd-download-bytespersecond", throttle.bytesPerSecond);
    if (!throttle.group.IsEmpty()) {
      AddField(request, "x-vyd-download-throttlegroup", throttle.group.Text());
    }
  }
  // Independent of the fixed rate: with bytesPerSecond 0 and dynamic throttling enabled, only the
  // four dynamic fields are sent.
  if (throttle.dynamic.enabled) {
    AddField(request, "x-vyd-dynamic-enabled", "1");
    AddNumberField(request, "x-vyd-dynamic-maxbytespersecond",
                   throttle.dynamic.maximumBytesPerSecond);
    AddNumberField(request, "x-vyd-dynamic-minbytespersecond",
                   throttle.dynamic.minimumBytesPerSecond);
    // Widened to 64 bits on the way, so the byte is written as a numeral: 50 goes out as "50".
    AddNumberField(request, "x-vyd-dynamic-percentage", throttle.dynamic.percentage);
  }
}

// The throttle request headers as the response senders read them, and the rates they give a
// sender. Never fails; whatever the values: no rate is negative, the percentage is at most 100,
// and the rates applied stay within the policy's bounds (a maximum rate of at least 102.4 bytes per
// second, a link share between 0.001 and 1). The input is the six header values separated by NUL
// bytes, then a byte of settings (dynamic allowed, group size) and the shares' bytes.
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/ReadThrottleHeaders.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kHeaders[] = {"x-vyd-download-bytespersecond", "x-vyd-download-throttlegroup",
                                "x-vyd-dynamic-enabled", "x-vyd-dynamic-maxbytespersecond",
                                "x-vyd-dynamic-minbytespersecond", "x-vyd-dynamic-percentage"};

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

std::uint64_t TakeNumber(FuzzInput& input) {
  std::uint64_t value = 0;
  const std::string_view bytes = input.Take(sizeof value);
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  HTTPHeaderMap headers;
  for (const char* name : kHeaders) {
    const std::string_view value = input.TakeUntil('\0');
    if (!value.empty()) {
      headers.Add(name, TextOf(value));
    }
  }
  const DownloadThrottleOptions options =
      ReadThrottleHeaders(headers, IPAddress::Parse("127.0.0.2"));
  FUZZ_CHECK(options.bytesPerSecond >= 0);
  FUZZ_CHECK(options.dynamic.maximumBytesPerSecond >= 0);
  FUZZ_CHECK(options.dynamic.minimumBytesPerSecond >= 0);
  FUZZ_CHECK(options.dynamic.percentage <= 100);

  const std::uint8_t settings = input.TakeByte();
  ThrottleShares shares;
  shares.maximum = TakeNumber(input);
  shares.minimum = TakeNumber(input);
  shares.fixed = TakeNumber(input);
  shares.percentage = static_cast<double>(input.TakeByte()) / 100.0;
  if (!options.group.IsEmpty()) {
    shares.groups[options.group] = settings >> 1;
  }
  ThrottledDataWriter writer;
  writer.ApplyRates(options, (settings & 1) != 0, shares);
  FUZZ_CHECK(writer.Policy().MaxRate() >= DynamicThrottlePolicy::kLowestMaximumRate);
  FUZZ_CHECK(writer.Policy().LinkShare() >= 0.001 && writer.Policy().LinkShare() <= 1.0);
  return 0;
}

/*
 * Fills a request's options with defaults and computes deadlines in microseconds. ExchangeOptions
 * adds the answer's time to the fixed deadline, and the sender's later DeadlineFor call adds the
 * request body's on top.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"

namespace {

std::int64_t ConnectTimeoutSetting() {
  const ConfigurationNumber seconds(kClientSettings, "HTTPRequestSender", "Connect",
                                    "TimeoutSeconds", 10);
  // A setting of -1 becomes 4294967295 seconds here; widening before the multiplication keeps the
  // product in range.
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(seconds.Value())) * 1'000'000;
}

}  // namespace

Interruptor& NeverInterruptor() {
  static Interruptor never;
  return never;
}

HTTPRequestOptions::HTTPRequestOptions()
    : connectTimeout(ConnectTimeoutSetting()),
      interruptor(&NeverInterruptor()),
      progress(&ProgressReceiver::Instance()) {}

HTTPRequestOptions ExchangeOptions(std::uint64_t expectedAnswerBytes) {
  HTTPRequestOptions options;
  options.bounds.deadline = kExchangeDeadline;
  // Set before DeadlineFor is called, which at rate 0 would add nothing.
  options.bounds.deadlineBodyBytesPerSecond = kLeastBytesPerSecond;
  // The answer's time at the same rate, as a body of its size would add it.
  options.bounds.deadline = options.bounds.DeadlineFor(expectedAnswerBytes);
  return options;
}

std::int64_t AnswerBounds::DeadlineFor(std::uint64_t bodyLength) const noexcept {
  if (deadline <= 0) {
    return 0;
  }
  const std::uint64_t rate = deadlineBodyBytesPerSecond;
  if (rate == 0) {
    return deadline;
  }
  // At 1024 bytes a second, 1536 bytes give 1'000'000 + 512 * 1'000'000 / 1024 = 1'500'000.
  const std::uint64_t bodyTime =
      bodyLength / rate * 1'000'000 + bodyLength % rate * 1'000'000 / rate;
  // Saturates instead of overflowing the signed sum.
  return bodyTime >= static_cast<std::uint64_t>(INT64_MAX - deadline)
             ? INT64_MAX
             : deadline + static_cast<std::int64_t>(bodyTime);
}

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"

namespace {

std::int64_t ConnectTimeoutSetting() {
  const ConfigurationNumber seconds(kClientSettings, "HTTPRequestSender", "Connect",
                                    "TimeoutSeconds", 10);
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

HTTPRequestOptions ExchangeOptions() {
  HTTPRequestOptions options;
  options.deadline = kExchangeDeadline;
  options.deadlineBodyBytesPerSecond = kLeastBytesPerSecond;
  return options;
}

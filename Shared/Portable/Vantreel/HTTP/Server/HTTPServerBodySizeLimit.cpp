#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

std::uint64_t GetHTTPServerBodySizeLimit() {
  std::int32_t megabytes = 100;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", megabytes);
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(megabytes)) << 20;
}

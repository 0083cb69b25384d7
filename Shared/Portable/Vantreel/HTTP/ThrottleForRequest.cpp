/*
 * Settles the throttle a request asks for: a copy of the options' throttle, its dynamic part reset
 * to the defaults when the proxy or the URL's scheme rules out the back-channel.
 */
#include "Shared/Portable/Vantreel/HTTP/ThrottleForRequest.h"

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

bool CanCarryBackChannel(UText<UTF8> url, const HTTPRequestOptions& options) {
  if (!options.proxy.IsEmpty() && !options.proxyTunnel) {
    return false;
  }
  const URLInfo parsed(url);
  // A URL without a scheme counts as unable to carry it.
  return parsed.HasScheme() && TextEqualsIgnoringCase(parsed.Scheme(), "http");
}

DownloadThrottleOptions ThrottleForRequest(UText<UTF8> url, const HTTPRequestOptions& options) {
  DownloadThrottleOptions throttle = options.throttle;
  if (throttle.dynamic.enabled && !CanCarryBackChannel(url, options)) {
    throttle.dynamic = DynamicThrottleOptions();
  }
  return throttle;
}

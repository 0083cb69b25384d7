/*
 * Classifies one line of a proxy's answer by its status code; the caller keeps firstChallenge from
 * line to line of one tunnel.
 */
#include "Relay/EDRRelay/ProxyStatusLine.h"

namespace {

// libcurl's CURLAUTH_BASIC.
constexpr long kBasicOnly = 1;

}  // namespace

ProxyStatus ReadProxyStatusLine(std::string_view line, long proxyAuthMethods,
                                bool& firstChallenge) noexcept {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!line.starts_with("HTTP/")) {
    return ProxyStatus::kOther;
  }
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return ProxyStatus::kOther;
  }
  std::string_view code = line.substr(first + 1);
  // Without a second space find gives npos and the whole rest is the code, so "HTTP/1.1 200" works
  // like "HTTP/1.1 200 OK".
  code = code.substr(0, code.find(' '));
  if (code.empty()) {
    return ProxyStatus::kOther;
  }
  if (code == "200") {
    return ProxyStatus::kEstablished;
  }
  if (code == "407") {
    // Read before the flag is cleared, or the first 407 would already count as a refusal.
    const bool fails = proxyAuthMethods == kBasicOnly || !firstChallenge;
    firstChallenge = false;
    if (!fails) {
      return ProxyStatus::kChallengeAnswered;
    }
  }
  return ProxyStatus::kRefused;
}

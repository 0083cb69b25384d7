/*
 * Cuts a text into host and port without copying, so both results are valid only as long as the
 * text's bytes.
 */
#include "Relay/EDRRelay/SplitHostPort.h"

#include <string_view>

void SplitHostPort(UText<UTF8> text, UText<UTF8>& host, UText<UTF8>& port) {
  std::string_view rest = text.View();
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) == "https") {
      port = "443";
    }
    rest.remove_prefix(scheme + 3);
  }
  host = UText<UTF8>(rest);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      host = UText<UTF8>(rest.substr(0, close + 1));
      port = UText<UTF8>(rest.substr(close + 2));
    }
    // Returns even without a port, because the last-colon split below would cut inside "[::1]".
    return;
  }
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    host = UText<UTF8>(rest.substr(0, colon));
    port = UText<UTF8>(rest.substr(colon + 1));
  }
}

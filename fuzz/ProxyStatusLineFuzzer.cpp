// The lines of a proxy's answer to the EDR relay's CONNECT, from any proxy: the status rule reads
// only a line that begins "HTTP/", gives the tunnel only for the code "200", answers at most one
// challenge and never when Basic is the only method, and clears the first-challenge flag only on
// "407". The input is split into lines at LF and fed in order, as libcurl hands them over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Relay/EDRRelay/ProxyStatusLine.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The code of a status line as the rule must read it: after the first space, up to the next
// space or the end, without the line's CR LF.
std::string_view CodeOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return {};
  }
  line.remove_prefix(space + 1);
  return line.substr(0, line.find(' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the allowed methods; the rest are the lines.
  const long methods = data[0] & 0x3F;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool first = true;
  int answered = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(line.size());
    const bool wasFirst = first;
    const ProxyStatus status = ReadProxyStatusLine(line, methods, first);
    const bool statusLine = line.starts_with("HTTP/") && !CodeOf(line).empty();
    const std::string_view code = statusLine ? CodeOf(line) : std::string_view();
    FUZZ_CHECK(statusLine || status == ProxyStatus::kOther);
    FUZZ_CHECK(!statusLine || status != ProxyStatus::kOther);
    FUZZ_CHECK((status == ProxyStatus::kEstablished) == (statusLine && code == "200"));
    FUZZ_CHECK(first == (wasFirst && !(statusLine && code == "407")));
    if (status == ProxyStatus::kChallengeAnswered) {
      ++answered;
      FUZZ_CHECK(wasFirst && methods != 1 && code == "407");
    }
    FUZZ_CHECK(answered <= 1);
  }
  return 0;
}

// A redirect's "Location" as a hostile server sends it, judged as the client judges the redirects
// it follows: from an HTTPS or a plain URL, held to the request's origin or not. The input is a
// byte that chooses the URL it comes from and whether it is held, then the location. Nothing but
// allocation raises; every refusal is one of the sender's texts, and no location that names plain
// HTTP is allowed from HTTPS.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "fuzz/FuzzSupport.h"

namespace {

const std::string kFrom[] = {"http://127.0.0.1:52311/cgi-bin/PostResults.exe",
                             "https://parent.example/x?y=1", "http://[::1]:8080/a/b/c",
                             "https://Parent.Example:8443/"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string& from = kFrom[data[0] % std::size(kFrom)];
  const bool held = (data[0] & 0x80) != 0;
  const std::string_view location(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string refusal = RedirectRefusal(from, UText<UTF8>(location), held ? &from : nullptr);
  if (!refusal.empty()) {
    FUZZ_CHECK(StartsWith(refusal, "the redirect "));
    FUZZ_CHECK(refusal.ends_with(" was not followed"));
    return 0;
  }
  std::string lowered(location);
  for (char& c : lowered) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (StartsWith(from, "https:")) {
    FUZZ_CHECK(!StartsWith(lowered, "http:"));
  }
  return 0;
}

// Proxy and bypass lists of an account's configuration (the service's environment) and of the
// settings, against URLs that peers supply: the choice of a proxy by scheme, the bypass match, the
// conversion to the HTTP client's form and the host patterns. The input is the scheme, a NUL byte,
// the URL, a NUL byte and the list.
#include <string>

#include "Shared/Portable/Vantreel/HTTP/ProxyDiscovery.h"
#include "fuzz/FuzzSupport.h"

namespace {

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string_view scheme = input.TakeUntil('\0');
  const std::string_view url = input.TakeUntil('\0');
  const std::string_view list = input.Rest();

  // The chosen proxy is a piece of the list.
  const CopiedUString<UTF8> proxy = ParseProxyList(TextOf(scheme), TextOf(list));
  FUZZ_CHECK(list.find(proxy.Text().View()) != std::string_view::npos);

  const URLInfo parsed(TextOf(url));
  const bool bypassed = ProxyBypassMatches(parsed, TextOf(list));
  // One more entry can only add matches.
  FUZZ_CHECK(!bypassed || ProxyBypassMatches(parsed, TextOf(std::string(list) + ";x")));

  const CopiedUString<UTF8> converted = ProxyBypassListToCurl(TextOf(list));
  FUZZ_CHECK(converted.Text().View().find_first_of("*;") == std::string_view::npos);

  // A pattern matches itself, "*" matches anything, and a host stays a host with a "*" after it.
  const UText<UTF8> host = TextOf(scheme);
  const bool starFree = scheme.find('*') == std::string_view::npos;
  FUZZ_CHECK(!starFree || ProxyHostPatternMatches(host, host));
  FUZZ_CHECK(ProxyHostPatternMatches(host, "*"));
  FUZZ_CHECK(!starFree || ProxyHostPatternMatches(host, TextOf(std::string(scheme) + "*")));
  ProxyHostPatternMatches(host, TextOf(list));
  IsLoopbackHost(TextOf(url));
  DefaultPortForScheme(TextOf(scheme));
  return 0;
}

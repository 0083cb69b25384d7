/*
 * Turns the service's environment variables into a proxy list and a bypass list and picks from
 * them the proxy for a URL or for general use. DiscoverUserProxy asks ProxyForURLFromIE with an
 * empty URL, which leads to ProxyForScheme and on to ParseProxyList; a non-empty URL is first held
 * against the bypass list by ProxyBypassMatches. The helpers cut entries as views into the
 * caller's list, so the list must outlive the walk over it; only the chosen proxy is copied.
 */
#include "Shared/Portable/Vantreel/HTTP/ProxyDiscovery.h"

#include <cstdlib>
#include <vector>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

// The entries of a list: separated by blanks, TABs or ";", empty ones dropped.
std::vector<UText<UTF8>> ListEntries(UText<UTF8> list) {
  std::vector<UText<UTF8>> entries;
  const char* start = list.begin();
  for (const char* at = list.begin();; ++at) {
    // The end counts as a separator and is tested first, so the byte there is not read and the
    // last entry is still added: "a;; b" gives "a" and "b".
    if (at == list.end() || *at == ' ' || *at == '\t' || *at == ';') {
      if (at > start) {
        entries.emplace_back(start, at);
      }
      if (at == list.end()) {
        return entries;
      }
      start = at + 1;
    }
  }
}

// The last occurrence of the needle in the text, or null.
const char* FindLast(UText<UTF8> text, std::string_view needle) {
  const std::string_view view(text.begin(), text.Length());
  const std::size_t at = view.rfind(needle);
  return at == std::string_view::npos ? nullptr : text.begin() + at;
}

UText<UTF8> WithoutBrackets(UText<UTF8> host) {
  if (host.Length() >= 2 && *host.begin() == '[' && host.end()[-1] == ']') {
    return UText<UTF8>(host.begin() + 1, host.end() - 1);
  }
  return host;
}

bool IsDigits(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return false;
  }
  for (const char c : text.View()) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// An environment variable, or the empty text.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A proxy variable's value as a list entry: without scheme, user information and trailing "/".
std::string HostAndPort(std::string value) {
  const std::size_t scheme = value.find("://");
  if (scheme != std::string::npos) {
    value.erase(0, scheme + 3);
  }
  const std::size_t userInfo = value.rfind('@');
  if (userInfo != std::string::npos) {
    value.erase(0, userInfo + 1);
  }
  while (!value.empty() && value.back() == '/') {
    value.pop_back();
  }
  return value;
}

// Decimal digits without leading zeros ("0" for zeros only).
std::string WithoutLeadingZeros(std::string_view digits) {
  // For zeros only the search gives npos, and the minimum keeps the last digit: "000" gives "0",
  // "0080" gives "80". The text must not be empty.
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  return std::string(digits.substr(first));
}

// The URL's port as written, without leading zeros, or its scheme's default port; empty when it has
// no readable port.
std::string PortText(const URLInfo& url, UText<UTF8> host) {
  const UText<UTF8> authority = url.Authority();
  // The host must be a view into the URL's own authority, since the byte after its end is looked
  // at for the ":".
  if (host.end() < authority.end() && *host.end() == ':') {
    const UText<UTF8> written(host.end() + 1, authority.end());
    // An empty answer equals no entry's port, as those hold at least one digit.
    if (!IsDigits(written)) {
      return std::string();
    }
    return WithoutLeadingZeros(written.View());
  }
  return std::to_string(DefaultPortForScheme(url.HasScheme() ? url.Scheme() : ""));
}

// One entry of a bypass list against the URL (not "<local>" or "<-loopback>").
bool BypassEntryMatches(const URLInfo& url, UText<UTF8> host, UText<UTF8> entry) {
  UText<UTF8> pattern = entry;
  if (const char* separator = FindLast(pattern, "://")) {
    const UText<UTF8> scheme(pattern.begin(), separator);
    if (!url.HasScheme() || !TextEqualsIgnoringCase(scheme, url.Scheme())) {
      return false;
    }
    pattern = UText<UTF8>(separator + 3, pattern.end());
  }
  if (const char* colon = FindLast(pattern, ":")) {
    const UText<UTF8> port(colon + 1, pattern.end());
    // Only digits count as a port; in "[::1]" the text after the last ":" is "1]", so the pattern
    // stays whole.
    if (IsDigits(port)) {
      if (PortText(url, host) != WithoutLeadingZeros(port.View())) {
        return false;
      }
      pattern = UText<UTF8>(pattern.begin(), colon);
    }
  }
  return ProxyHostPatternMatches(host, pattern);
}

}  // namespace

UserProxyConfiguration CurrentUserProxyConfiguration() {
  UserProxyConfiguration configuration;
  const std::string http = HostAndPort(Environment("http_proxy"));
  std::string https = HostAndPort(Environment("https_proxy"));
  // Upper case is tried only when the lower-case variable leaves nothing after the cuts.
  if (https.empty()) {
    https = HostAndPort(Environment("HTTPS_PROXY"));
  }
  if (!http.empty()) {
    configuration.proxyList = "http=" + http;
  }
  if (!https.empty()) {
    configuration.proxyList += (configuration.proxyList.empty() ? "" : ";") + ("https=" + https);
  }
  configuration.bypassList = Environment("no_proxy");
  if (configuration.bypassList.empty()) {
    configuration.bypassList = Environment("NO_PROXY");
  }
  return configuration;
}

ProxySettings DiscoverUserProxy(UText<UTF8>, UText<UTF8>) {
  ProxySettings found;
  found.proxy = ProxyForURLFromIE(UText<UTF8>(), UText<UTF8>());
  if (!found.proxy.IsEmpty()) {
    found.bypassList = ProxyBypassListToCurl(CurrentUserProxyConfiguration().bypassList);
  }
  return found;
}

CopiedUString<UTF8> ProxyForURLFromIE(UText<UTF8> url, UText<UTF8>) {
  const UserProxyConfiguration configuration = CurrentUserProxyConfiguration();
  // The probe URL that ProxyForScheme may pass back is not empty, so this detour cannot go round
  // twice.
  if (url.IsEmpty()) {
    return ProxyForScheme(configuration);
  }
  if (configuration.autoDetect || !configuration.configurationURL.empty()) {
    // The automatic lookup, which finds nothing here.
    return CopiedUString<UTF8>();
  }
  const URLInfo parsed(url);
  if (ProxyBypassMatches(parsed, configuration.bypassList) || !parsed.HasScheme()) {
    return CopiedUString<UTF8>();
  }
  return ParseProxyList(parsed.Scheme(), configuration.proxyList);
}

CopiedUString<UTF8> ProxyForScheme(const UserProxyConfiguration& configuration) {
  if (!configuration.autoDetect && configuration.configurationURL.empty()) {
    // The bypass list plays no part in this loop; it is weighed only for a URL.
    for (const char* scheme : {"http", "https"}) {
      CopiedUString<UTF8> proxy = ParseProxyList(scheme, configuration.proxyList);
      if (!proxy.IsEmpty()) {
        return proxy;
      }
    }
  }
  // This reads the environment anew and does not use the configuration passed in.
  return ProxyForURLFromIE(DefaultProxyProbeURL(), UText<UTF8>());
}

CopiedUString<UTF8> ParseProxyList(UText<UTF8> wantedScheme, UText<UTF8> list) {
  for (UText<UTF8> entry : ListEntries(list)) {
    bool suits = true;
    if (const char* equals = FindLast(entry, "=")) {
      suits = TextEqualsIgnoringCase(UText<UTF8>(entry.begin(), equals), wantedScheme);
      entry = UText<UTF8>(equals + 1, entry.end());
    }
    if (const char* separator = FindLast(entry, "://")) {
      suits = suits && TextEqualsIgnoringCase(UText<UTF8>(entry.begin(), separator), wantedScheme);
      entry = UText<UTF8>(separator + 3, entry.end());
    }
    if (suits) {
      return CopiedUString<UTF8>(entry);
    }
  }
  return CopiedUString<UTF8>();
}

bool ProxyBypassMatches(const URLInfo& url, UText<UTF8> list) {
  if (!url.HasAuthority()) {
    return false;
  }
  const UText<UTF8> host = url.Host();
  for (const UText<UTF8> entry : ListEntries(list)) {
    // The two special words are recognised before patterns; one that does not apply to the host
    // leaves the decision to the next entry.
    if (TextEqualsIgnoringCase(entry, "<local>")) {
      if (std::string_view(host.begin(), host.Length()).find('.') == std::string_view::npos) {
        return true;
      }
    } else if (TextEqualsIgnoringCase(entry, "<-loopback>")) {
      if (IsLoopbackHost(host)) {
        return true;
      }
    } else if (BypassEntryMatches(url, host, entry)) {
      return true;
    }
  }
  return false;
}

CopiedUString<UTF8> ProxyBypassListToCurl(UText<UTF8> list) {
  std::string converted;
  for (const char c : list.View()) {
    if (c == ';') {
      converted += ',';
    } else if (c != '*') {
      converted += c;
    }
  }
  // Sought after the conversion, because removed "*" shift the offsets: in "*.a;<local>" it moves
  // from 4 to 3.
  const std::size_t local = converted.find("<local>");
  if (local != std::string::npos) {
    converted.replace(local, std::string::npos, "127.0.0.1,localhost");
  }
  return CopiedUString<UTF8>(converted);
}

bool ProxyHostPatternMatches(UText<UTF8> host, UText<UTF8> pattern) {
  // Greedy matching with one point of return: the last "*" seen and where its run ended.
  const char* h = host.begin();
  const char* p = pattern.begin();
  const char* star = nullptr;
  const char* starHost = nullptr;
  while (h != host.end()) {
    if (p != pattern.end() && *p == '*') {
      star = p++;
      starHost = h;
    } else if (p != pattern.end() && AsciiLowerCase(*p) == AsciiLowerCase(*h)) {
      ++p;
      ++h;
    } else if (star != nullptr) {
      // On a mismatch the last "*" takes one byte more and matching resumes behind it: "*.b"
      // against "a.b.b" first fits the earlier ".b", then steps on and fits the final one.
      p = star + 1;
      h = ++starHost;
    } else {
      return false;
    }
  }
  while (p != pattern.end() && *p == '*') {
    ++p;
  }
  return p == pattern.end();
}

std::int32_t DefaultPortForScheme(UText<UTF8> scheme) {
  const struct {
    const char* scheme;
    std::int32_t port;
  } kPorts[] = {{"ftp", 21}, {"ftps", 990}, {"http", 80}, {"https", 443}};
  for (const auto& entry : kPorts) {
    if (TextEqualsIgnoringCase(scheme, entry.scheme)) {
      return entry.port;
    }
  }
  return 0;
}

bool IsLoopbackHost(UText<UTF8> host) {
  if (TextEqualsIgnoringCase(host, "localhost")) {
    return true;
  }
  // Brackets are cut for the parser, and the loopback question is asked only of a valid address,
  // so a host name that is no address answers false.
  const IPAddress address = IPAddress::Parse(WithoutBrackets(host));
  return address.IsValid() && address.IsLoopback();
}

UText<UTF8> DefaultProxyProbeURL() { return "http://proxy-probe.invalid/"; }

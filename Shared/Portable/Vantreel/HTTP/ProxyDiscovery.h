#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Discovery of the proxy that an account's Internet configuration selects, used once at start-up
// to carry an older or indirect proxy configuration into the relay's settings (ProxySetup.h).
// Here the account's configuration is the service's environment, the configuration an
// administrator gives a Linux service: its proxy list is "http=<http_proxy>;https=<https_proxy>"
// (each value without scheme, user information and trailing "/"; variables that are not set are
// left out) and its bypass list `no_proxy` as it stands. There is no automatic detection: an
// automatic lookup finds nothing. Threads: any thread; nothing is kept between calls.

// The proxy as host and port (empty: none) and the bypass list in the HTTP client's comma form.
struct ProxySettings {
  CopiedUString<UTF8> proxy;
  CopiedUString<UTF8> bypassList;
};

// An account's Internet configuration: automatic detection, a configuration script, or the
// explicit lists. Lists are sequences of entries separated by blanks, TABs or ";".
struct UserProxyConfiguration {
  bool autoDetect = false;
  std::string configurationURL;
  std::string proxyList;
  std::string bypassList;
};

// The configuration of the service's account, from its environment.
UserProxyConfiguration CurrentUserProxyConfiguration();

// The proxy the account selects, with its bypass list converted (ProxyBypassListToCurl); empty
// texts when it selects none. The user and password name the account, whose configuration is the
// process's own here.
ProxySettings DiscoverUserProxy(UText<UTF8> user, UText<UTF8> password);

// The proxy host and port the current configuration selects for the URL; empty for a direct
// connection. An empty URL asks for the general proxy (ProxyForScheme). The user agent would name
// the automatic lookup's client.
CopiedUString<UTF8> ProxyForURLFromIE(UText<UTF8> url, UText<UTF8> userAgent);
// The general proxy: with an explicit configuration the list's proxy for "http", else for
// "https"; otherwise, or when neither gives one, the proxy selected for DefaultProxyProbeURL.
CopiedUString<UTF8> ProxyForScheme(const UserProxyConfiguration& configuration);

// The host and port of the first entry of the list that suits the scheme, or empty. An entry is
// [scheme1 "="] [scheme2 "://"] host-and-port; it suits when each scheme it names equals the wanted
// one (ASCII case ignored): "http=p1:8080;https=p2:8443" gives "p1:8080" for http, "p3:3128" suits
// every scheme.
CopiedUString<UTF8> ParseProxyList(UText<UTF8> wantedScheme, UText<UTF8> list);

// Whether the URL bypasses the proxy: some entry is "<local>" and the host holds no ".", or
// "<-loopback>" and the host is a loopback host, or [scheme "://"] host-pattern [":" port] whose
// scheme (when given) is the URL's, whose port (when given) is the URL's port or its scheme's
// default, and whose pattern matches the host (ProxyHostPatternMatches).
bool ProxyBypassMatches(const URLInfo& url, UText<UTF8> list);

// A bypass list in the HTTP client's form: ";" becomes ",", every "*" is removed, and from a first
// "<local>" on the rest becomes "127.0.0.1,localhost" ("*.corp;10.*;<local>" gives
// ".corp,10.,127.0.0.1,localhost").
CopiedUString<UTF8> ProxyBypassListToCurl(UText<UTF8> list);

// The whole host against the whole pattern: "*" matches any run of bytes, the empty one included;
// other bytes match themselves, ASCII case ignored ("*.corp.example" matches "a.b.corp.example",
// not "corp.example").
bool ProxyHostPatternMatches(UText<UTF8> host, UText<UTF8> pattern);

// "ftp" 21, "ftps" 990, "http" 80, "https" 443 (ASCII case ignored); 0 for any other scheme.
std::int32_t DefaultPortForScheme(UText<UTF8> scheme);

// "localhost" (ASCII case ignored) or a loopback address (with or without IPv6 brackets).
bool IsLoopbackHost(UText<UTF8> host);

// The URL whose proxy stands for the general proxy. It names no real host: the relay never sends a
// request to it.
UText<UTF8> DefaultProxyProbeURL();

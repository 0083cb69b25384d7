#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/ProxyDiscovery.h"
#include "tests/fakes/ScopedEnvironment.h"

namespace {

TEST(ProxyDiscoveryTest, ParsesProxyListsByScheme) {
  const struct {
    const char* scheme;
    const char* list;
    const char* proxy;
  } cases[] = {
      {"http", "http=p1:8080;https=p2:8443", "p1:8080"},
      {"https", "http=p1:8080;https=p2:8443", "p2:8443"},
      {"HTTPS", "http=p1:8080 \t https=p2:8443", "p2:8443"},
      {"http", "p3:3128", "p3:3128"},
      {"https", ";;p3:3128;", "p3:3128"},
      {"http", "ftp=p3:21", ""},
      {"http", "https://p4:443;http://p5:80", "p5:80"},
      {"http", "http=http://p6:80", "p6:80"},
      {"http", "http=https://p7:80", ""},
      {"http", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " in " + c.list);
    EXPECT_EQ(ParseProxyList(c.scheme, c.list).Text(), UText<UTF8>(c.proxy));
  }
}

TEST(ProxyDiscoveryTest, MatchesBypassEntries) {
  const struct {
    const char* url;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"http://intranet/", "<local>", true},
      {"http://a.b/", "<local>", false},
      {"http://127.0.0.1:52311/", "<-loopback>", true},
      {"http://LOCALHOST/", "<-loopback>", true},
      {"http://[::1]:80/", "<-loopback>", true},
      {"http://10.0.0.1/", "<-loopback>", false},
      {"http://host.corp.example/", "http://*.corp.example", true},
      {"http://host.corp.example/", "https://*.corp.example", false},
      {"http://host.corp.example/", "*.corp.example:80", true},
      {"http://host.corp.example/", "*.corp.example:8080", false},
      {"https://host.corp.example:8443/", "*.corp.example:8443", true},
      {"http://corp.example/", "*.corp.example", false},
      {"http://other/", "x;y; other", true},
      {"http://host:0080/", "host:80", true},
      {"http://host:99999999999/", "host:80", false},
      {"http://host:8a/", "host", true},
      {"http://other/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " against " + c.list);
    EXPECT_EQ(ProxyBypassMatches(URLInfo(c.url), c.list), c.bypassed);
  }
}

TEST(ProxyDiscoveryTest, HostPatternsMatchWholeHostsWithStars) {
  const struct {
    const char* host;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"a.b.corp.example", "*.corp.example", true},
      {"corp.example", "*.corp.example", false},
      {"HOST.Corp", "host.corp", true},
      {"host", "*", true},
      {"", "*", true},
      {"abcabd", "*abd", true},
      {"abcab", "a*b*c", false},
      {"10.1.2.3", "10.*", true},
      {"host", "hos", false},
      {"hos", "host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " against " + c.pattern);
    EXPECT_EQ(ProxyHostPatternMatches(c.host, c.pattern), c.matches);
  }
}

TEST(ProxyDiscoveryTest, ConvertsBypassListsAndNamesDefaultPorts) {
  EXPECT_EQ(ProxyBypassListToCurl("<local>;*.corp").Text(), UText<UTF8>("127.0.0.1,localhost"));
  EXPECT_EQ(ProxyBypassListToCurl("*.corp;10.*;<local>").Text(),
            UText<UTF8>(".corp,10.,127.0.0.1,localhost"));
  EXPECT_EQ(ProxyBypassListToCurl(".corp,localhost").Text(), UText<UTF8>(".corp,localhost"));
  EXPECT_EQ(DefaultPortForScheme("HTTPS"), 443);
  EXPECT_EQ(DefaultPortForScheme("ftps"), 990);
  EXPECT_EQ(DefaultPortForScheme("gopher"), 0);
}

// The general proxy comes from an explicit list: http first, then https; a list for neither falls
// back to the probe URL's proxy, which such a list does not give either.
TEST(ProxyDiscoveryTest, TheGeneralProxyPrefersHTTPThenHTTPS) {
  UserProxyConfiguration configuration;
  configuration.proxyList = "https=p2:8443;http=p1:8080";
  EXPECT_EQ(ProxyForScheme(configuration).Text(), UText<UTF8>("p1:8080"));
  configuration.proxyList = "https=p2:8443";
  EXPECT_EQ(ProxyForScheme(configuration).Text(), UText<UTF8>("p2:8443"));
  configuration.proxyList = "ftp=p3:21";
  EXPECT_TRUE(ProxyForScheme(configuration).IsEmpty());
}

// The account's configuration is the service's environment: the proxy without scheme, user
// information and trailing "/", the bypass list converted.
TEST(ProxyDiscoveryTest, DiscoversTheEnvironmentsProxy) {
  const ScopedEnvironment http("http_proxy", "http://user:pw@envproxy:3128/");
  const ScopedEnvironment https("https_proxy", std::nullopt);
  const ScopedEnvironment upperHTTPS("HTTPS_PROXY", std::nullopt);
  const ScopedEnvironment bypass("no_proxy", "*.corp;<local>");
  ProxySettings found = DiscoverUserProxy("account", "secret");
  EXPECT_EQ(found.proxy.Text(), UText<UTF8>("envproxy:3128"));
  EXPECT_EQ(found.bypassList.Text(), UText<UTF8>(".corp,127.0.0.1,localhost"));
  EXPECT_EQ(ProxyForURLFromIE("http://host.corp/x", "").Text(), UText<UTF8>(""));
  EXPECT_EQ(ProxyForURLFromIE("http://host.example/x", "").Text(), UText<UTF8>("envproxy:3128"));
  EXPECT_EQ(ProxyForURLFromIE("https://host.example/x", "").Text(), UText<UTF8>(""));

  const ScopedEnvironment noHTTP("http_proxy", std::nullopt);
  found = DiscoverUserProxy("account", "secret");
  EXPECT_TRUE(found.proxy.IsEmpty());
  EXPECT_TRUE(found.bypassList.IsEmpty());
}

}  // namespace

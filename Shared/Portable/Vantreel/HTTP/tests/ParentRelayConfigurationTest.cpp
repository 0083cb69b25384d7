#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

void SetSetting(const char* variable, const std::string& text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       variable, text));
}

std::string Setting(const char* variable) {
  AutoUString<UTF8> text;
  ReadConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", variable, text);
  return text.Text().StdString();
}

// A parent and a proxy on the loopback; the environment without proxy variables.
class ParentRelayConfigurationTest : public testing::Test {
 protected:
  // Sends a request to the parent with the proxy that the settings and environment give.
  void SendToParent(bool downstream = false) {
    HTTPRequestOptions options;
    SetRequestProxy(options, server_.URL("/x"), downstream);
    proxied_ = options.proxy.Text().StdString();
    SendOnce(options, "GET", server_.URL("/x"));
  }
  void UseProxySettings() {
    SetSetting("ProxyServer", "127.0.0.1");
    SetSetting("ProxyPort", std::to_string(proxy_.Port()));
    SetSetting("ProxyExceptionList", "example.invalid");
  }

  ScratchDirectory scratch_;
  ScopedEnvironment http_{"http_proxy", std::nullopt};
  ScopedEnvironment https_{"https_proxy", std::nullopt};
  ScopedEnvironment upperHTTPS_{"HTTPS_PROXY", std::nullopt};
  ScopedEnvironment noProxy_{"no_proxy", std::nullopt};
  ScopedEnvironment upperNoProxy_{"NO_PROXY", std::nullopt};
  FakeParentServer server_;
  FakeParentServer proxy_;
  std::string proxied_;
};

TEST_F(ParentRelayConfigurationTest, ReadsTheSettingsWithTheirDefaults) {
  const ParentRelayConfiguration defaults;
  EXPECT_TRUE(defaults.ProxyServer().IsEmpty());
  EXPECT_EQ(defaults.ProxyPort(), 80);
  EXPECT_EQ(defaults.ProxyExceptionList(), UText<UTF8>("127.0.0.1,localhost"));
  EXPECT_FALSE(defaults.UseProxyForDownstream());
  EXPECT_FALSE(defaults.UseSecureTunnel());
  EXPECT_EQ(defaults.AddressFamilyPreference(), 0);

  SetSetting("IPCommunicationFamily", "onlyipv4");
  ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                       "http://parent:52311"));
  const ParentRelayConfiguration set;
  EXPECT_EQ(set.AddressFamilyPreference(), 3);
  EXPECT_EQ(set.ParentServer(), UText<UTF8>("http://parent:52311"));
}

TEST_F(ParentRelayConfigurationTest, RequestsGoThroughTheConfiguredProxy) {
  UseProxySettings();
  SendToParent();
  EXPECT_EQ(proxied_, "127.0.0.1:" + std::to_string(proxy_.Port()));
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].RequestLine(),
            "GET http://127.0.0.1:" + std::to_string(server_.Port()) + "/x HTTP/1.1");
  EXPECT_TRUE(server_.Requests().empty());
}

// Credentials go into the proxy text percent-encoded, after any scheme; the proxy's 407 is answered
// with them.
TEST_F(ParentRelayConfigurationTest, AnswersTheProxysChallengeWithTheStoredCredentials) {
  UseProxySettings();
  SetSetting("ProxyUser", "a b");
  SetSetting("ProxyPass", "p@ss");
  const std::string port = std::to_string(proxy_.Port());
  for (const char* server : {"127.0.0.1", "http://127.0.0.1"}) {
    SCOPED_TRACE(server);
    SetSetting("ProxyServer", server);
    proxy_.Enqueue(FakeReply::ProxyAuthenticationRequired());
    const std::size_t before = proxy_.Requests().size();
    SendToParent();
    const std::string scheme = std::string(server).starts_with("http://") ? "http://" : "";
    EXPECT_EQ(proxied_, scheme + "a%20b:p%40ss@127.0.0.1:" + port);
    const std::vector<FakeRequest> requests = proxy_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().Field("Proxy-Authorization"), "Basic YSBiOnBAc3M=");
  }
  // The plain password typed in was protected by the first request that read it.
  EXPECT_TRUE(IsProtectedSettingValue(Setting("ProxyPass")));
  EXPECT_EQ(UnprotectSettingValue(Setting("ProxyPass")).Text(), UText<UTF8>("p@ss"));
}

TEST_F(ParentRelayConfigurationTest, NoCredentialsWithoutAPassword) {
  UseProxySettings();
  SetSetting("ProxyUser", "a b");
  ParentRelayConfiguration configuration;
  EXPECT_EQ(ProxyURLForRequest(configuration, false).Text().StdString(),
            "127.0.0.1:" + std::to_string(proxy_.Port()));
}

TEST_F(ParentRelayConfigurationTest, ReadsProxyAuthenticationLists) {
  const struct {
    const char* list;
    long methods;
  } cases[] = {{"basic, NTLM", 9}, {"", -17}, {"Digest", 2}, {"digest_ie,negotiate,x", 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyAuthenticationMethods(c.list), c.methods) << c.list;
  }
  EXPECT_THROW(ProxyAuthenticationMethods("foo"), RequirementFailure);
}

// Requests down the tree use the proxy only when the setting says so; without proxy settings the
// environment decides, and with them the environment does not count.
TEST_F(ParentRelayConfigurationTest, ChoosesBetweenSettingsEnvironmentAndDirect) {
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy_.Port()) + "/";
  const struct {
    const char* name;
    bool settings;
    bool downstream;
    std::optional<std::string> httpProxy;
    std::optional<std::string> noProxy;
    const char* exceptions;
    bool throughProxy;
  } cases[] = {
      {"neither", false, false, std::nullopt, std::nullopt, nullptr, false},
      {"settings, downstream", true, true, std::nullopt, std::nullopt, nullptr, false},
      {"environment", false, false, proxyURL, std::nullopt, nullptr, true},
      {"environment, bypassed", false, false, proxyURL, "127.0.0.1", nullptr, false},
      {"environment, downstream", false, true, proxyURL, std::nullopt, nullptr, false},
      {"settings win", true, false, std::nullopt, "*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings) {
      UseProxySettings();
    } else {
      SetSetting("ProxyServer", "");
    }
    if (c.exceptions != nullptr) {
      SetSetting("ProxyExceptionList", c.exceptions);
    }
    const ScopedEnvironment http("http_proxy", c.httpProxy);
    const ScopedEnvironment noProxy("no_proxy", c.noProxy);
    const std::size_t proxied = proxy_.Requests().size();
    const std::size_t direct = server_.Requests().size();
    SendToParent(c.downstream);
    EXPECT_EQ(proxy_.Requests().size(), proxied + (c.throughProxy ? 1 : 0));
    EXPECT_EQ(server_.Requests().size(), direct + (c.throughProxy ? 0 : 1));
  }
  SetSetting("ProxyServer", "127.0.0.1");
  SetSetting("ProxyUseForDownstreamComm", "1");
  const std::size_t proxied = proxy_.Requests().size();
  SendToParent(true);
  EXPECT_EQ(proxy_.Requests().size(), proxied + 1);
}

TEST_F(ParentRelayConfigurationTest, FormatsCredentialsAfterTheScheme) {
  EXPECT_EQ(FormatProxyCredentialURL("a b", "p@ss:/", "proxy:3128").Text(),
            UText<UTF8>("a%20b:p%40ss%3a%2f@proxy:3128"));
  EXPECT_EQ(FormatProxyCredentialURL("u", "p", "https://proxy:3128").Text(),
            UText<UTF8>("https://u:p@proxy:3128"));
}

}  // namespace

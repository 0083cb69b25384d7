#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/ProxySetup.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string Read(SettingStoreKind kind, const char* module, const char* variable) {
  AutoUString<UTF8> text("(absent)");
  ReadConfigurationString(kind, "Dazovevari Ruruvo", module, variable, text);
  return text.Text().StdString();
}

std::string Setting(const char* variable) {
  return Read(kClientSettings, "ClientRegister", variable);
}

std::string Legacy(const char* variable) { return Read(kMachineSettings, "Proxy", variable); }

void SetSetting(const char* variable, const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       variable, text));
}

void SetLegacy(const char* variable, const std::string& text) {
  ASSERT_TRUE(
      WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Proxy", variable, text));
}

// A legacy ProxyPass: Base64 of the protected password.
std::string LegacyPassword(const std::string& password) {
  const ByteVector blob = ProtectData(password);
  return Base64Encode(UText<UTF8>(reinterpret_cast<const char*>(blob.data()),
                                  reinterpret_cast<const char*>(blob.data()) + blob.size()));
}

std::string PlainProxyPass() {
  const std::string stored = Setting("ProxyPass");
  EXPECT_TRUE(IsProtectedSettingValue(stored)) << stored;
  return UnprotectSettingValue(stored).Text().StdString();
}

class ProxySetupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Values a migration resets.
    SetSetting("ProxyAuthMethodsAllowed", "ntlm");
    SetSetting("ProxySecureTunnel", "1");
    SetSetting("ProxyUseForDownstreamComm", "1");
  }
  std::vector<std::string> CriticalLines() { return log_.Messages(); }
  void ExpectResetCompanions() {
    EXPECT_EQ(Setting("ProxyAuthMethodsAllowed"), "");
    EXPECT_EQ(Setting("ProxySecureTunnel"), "0");
    EXPECT_EQ(Setting("ProxyUseForDownstreamComm"), "0");
  }

  ScratchDirectory scratch_;
  LogManagerRecording log_{kCriticalChannel};
};

TEST_F(ProxySetupTest, MigratesTheLegacyProxyValueOnce) {
  SetLegacy("Proxy", "bob:pw@proxyhost:8080");
  SetLegacy("ProxyExceptionList", ".corp");
  SetUpProxyAtStartup();
  EXPECT_EQ(Setting("ProxyServer"), "proxyhost");
  EXPECT_EQ(Setting("ProxyPort"), "8080");
  EXPECT_EQ(Setting("ProxyUser"), "bob");
  EXPECT_EQ(PlainProxyPass(), "pw");
  EXPECT_EQ(Setting("ProxyExceptionList"), ".corp");
  for (const char* legacy : {"Proxy", "ProxyUser", "ProxyPass", "ProxyExceptionList"}) {
    EXPECT_EQ(Legacy(legacy), "") << legacy;
  }
  ExpectResetCompanions();
  EXPECT_TRUE(CriticalLines().empty());
  EXPECT_FALSE(MigrateLegacyProxyValue());
}

// Without a password in the value, the legacy ProxyPass gives it.
TEST_F(ProxySetupTest, TakesThePasswordFromTheLegacyProxyPass) {
  SetLegacy("Proxy", "bob@proxyhost:8080");
  SetLegacy("ProxyPass", LegacyPassword("from pass"));
  EXPECT_TRUE(MigrateLegacyProxyValue());
  EXPECT_EQ(Setting("ProxyUser"), "bob");
  EXPECT_EQ(PlainProxyPass(), "from pass");
}

// Server and port of the legacy forms; a bracketed IPv6 address keeps its brackets.
TEST_F(ProxySetupTest, CutsTheProxyIntoServerAndPort) {
  const struct {
    const char* proxy;
    const char* server;
    const char* port;
    std::int32_t portRead;
  } cases[] = {
      {"http://proxyhost:8080", "http://proxyhost", "8080", 8080},
      {"http://proxyhost", "http://proxyhost", "", 80},
      {"proxyhost/", "proxyhost", "", 80},
      {" proxyhost : 3128 ", "proxyhost", "3128", 3128},
      {"[::1]:3128", "[::1]", "3128", 3128},
      {"http://[fe80::1]:8080", "http://[fe80::1]", "8080", 8080},
      {"[::1]", "[::1]", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    SetLegacy("Proxy", c.proxy);
    EXPECT_TRUE(MigrateLegacyProxyValue());
    EXPECT_EQ(Setting("ProxyServer"), c.server);
    EXPECT_EQ(Setting("ProxyPort"), c.port);
    EXPECT_EQ(ParentRelayConfiguration().ProxyPort(), c.portRead);
    EXPECT_EQ(Setting("ProxyPass"), "");
  }
}

// What does not fit a proxy's forms stays whole, so the port never holds a ":".
TEST(SplitProxyServerAndPortTest, KeepsMalformedTextsWhole) {
  const struct {
    const char* proxy;
    const char* server;
    const char* port;
  } cases[] = {
      {"[]:1\x0c:+12", "[]:1\x0c:+12", ""},
      {"[::1]x", "[::1]x", ""},
      {"a:b:c:d", "a:b:c:d", ""},
      {" [::1] : 8 ", "[::1]", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const ProxyServerAndPort split = SplitProxyServerAndPort(c.proxy);
    EXPECT_EQ(split.server.Text(), UText<UTF8>(c.server));
    EXPECT_EQ(split.port.Text(), UText<UTF8>(c.port));
  }
}

// The gather service's account names a proxy through its configuration, the environment here; its
// password becomes the stored proxy password, protected, and both plain values are emptied.
TEST_F(ProxySetupTest, MovesTheGatherServiceAccountsProxy) {
  const ScopedEnvironment http("http_proxy", "http://envproxy:3128/");
  const ScopedEnvironment bypass("no_proxy", ".corp");
  SubsectionStore& gather = GatherServiceSubsectionStore();
  ASSERT_TRUE(gather.SetString("URLMonAuthName", "account"));
  ASSERT_TRUE(gather.SetString("URLMonAuthPhrase", "phrase"));
  SetUpProxyAtStartup();
  EXPECT_EQ(Setting("ProxyServer"), "envproxy");
  EXPECT_EQ(Setting("ProxyPort"), "3128");
  EXPECT_EQ(Setting("ProxyExceptionList"), ".corp");
  EXPECT_EQ(Setting("ProxyUser"), "account");
  EXPECT_EQ(PlainProxyPass(), "phrase");
  bool found = false;
  EXPECT_TRUE(gather.GetString("URLMonAuthName", found, nullptr).IsEmpty());
  EXPECT_TRUE(gather.GetString("URLMonAuthPhrase", found, nullptr).IsEmpty());
  ExpectResetCompanions();
}

TEST_F(ProxySetupTest, AGatherServiceAccountWithoutProxyIsReportedAndKept) {
  const ScopedEnvironment http("http_proxy", std::nullopt);
  const ScopedEnvironment https("https_proxy", std::nullopt);
  const ScopedEnvironment upperHTTPS("HTTPS_PROXY", std::nullopt);
  SubsectionStore& gather = GatherServiceSubsectionStore();
  ASSERT_TRUE(gather.SetString("URLMonAuthName", "account"));
  ASSERT_TRUE(gather.SetString("URLMonAuthPhrase", "phrase"));
  SetLegacy("ProxyUser", "legacy");
  SetLegacy("ProxyPass", LegacyPassword("pw"));
  SetUpProxyAtStartup();
  EXPECT_EQ(CriticalLines(),
            (std::vector<std::string>{
                "Warning: GatherServiceURLMoniker present but with empty keys",
                "Failed to update proxy keys. Proxy setup must be done manually in order to have "
                "the relay connected to the internet:GatherServiceURLMoniker keys are set, but no "
                "proxy info was found on IE"}));
  bool found = false;
  EXPECT_EQ(gather.GetString("URLMonAuthName", found, nullptr).Text(), UText<UTF8>("account"));
  EXPECT_EQ(gather.GetString("URLMonAuthPhrase", found, nullptr).Text(), UText<UTF8>("phrase"));
  EXPECT_EQ(Legacy("ProxyUser"), "legacy");
  EXPECT_EQ(Setting("ProxyServer"), "(absent)");
}

// The legacy account's proxy is stored with it as the credentials; the account is emptied even
// when it names no proxy.
TEST_F(ProxySetupTest, MovesTheLegacyAccountsProxy) {
  const ScopedEnvironment http("http_proxy", "envproxy:8080");
  SetLegacy("ProxyUser", "legacy");
  SetLegacy("ProxyPass", LegacyPassword("pw"));
  SetUpProxyAtStartup();
  EXPECT_EQ(Setting("ProxyServer"), "envproxy");
  EXPECT_EQ(Setting("ProxyUser"), "legacy");
  EXPECT_EQ(PlainProxyPass(), "pw");
  EXPECT_EQ(Legacy("ProxyUser"), "");
  EXPECT_EQ(Legacy("ProxyPass"), "");
}

// A legacy password that does not unprotect ends the set-up with the critical line.
TEST_F(ProxySetupTest, AnUnreadableLegacyPasswordEndsTheSetUp) {
  SetLegacy("Proxy", "proxyhost:8080");
  SetLegacy("ProxyPass", "bm90IGEgYmxvYg==");
  SetUpProxyAtStartup();
  const std::vector<std::string> lines = CriticalLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to update proxy keys.", 0), 0u) << lines[0];
  EXPECT_EQ(Legacy("Proxy"), "proxyhost:8080");
}

TEST_F(ProxySetupTest, OnlyTheExceptionListMovesWhenAServerIsConfigured) {
  SetLegacy("ProxyExceptionList", "*.corp");
  SetUpProxyAtStartup();
  EXPECT_EQ(Legacy("ProxyExceptionList"), "*.corp");
  SetSetting("ProxyServer", "configured");
  SetUpProxyAtStartup();
  EXPECT_EQ(Setting("ProxyExceptionList"), "*.corp");
  EXPECT_EQ(Legacy("ProxyExceptionList"), "");
  EXPECT_EQ(Setting("ProxyAuthMethodsAllowed"), "ntlm");
}

}  // namespace

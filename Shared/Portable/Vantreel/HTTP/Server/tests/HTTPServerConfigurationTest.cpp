#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void WriteSetting(const char* module, const char* key, const char* value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", module, key, value));
}

void WriteMachineValue(const char* module, const char* value, const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", module, value, text));
}

// An empty hive: every default, and no server storage path is no failure.
TEST(HTTPServerConfigurationTest, AnEmptyHiveGivesTheDefaults) {
  ScratchDirectory scratch;
  const HTTPServerConfiguration configuration("VYDRelay");
  EXPECT_TRUE(configuration.IsEnabled);
  EXPECT_EQ(configuration.PortNumber, 52311u);
  EXPECT_EQ(configuration.MaxConnections, 2048u);
  EXPECT_TRUE(configuration.HostName.IsEmpty());
  EXPECT_TRUE(configuration.BindAddressList.IsEmpty());
  EXPECT_EQ(configuration.LogFilePath, FileLocation(scratch.Path("logfile.txt")));
  EXPECT_EQ(configuration.LogFileSizeLimit, 52428800u);
  EXPECT_EQ(configuration.LogFileRotationLimit, 10u);
  EXPECT_EQ(configuration.MaxRequestLineLength, 262144u);
  EXPECT_EQ(configuration.ReadTimeOut, 60'000'000);
  EXPECT_EQ(configuration.WriteTimeOut, 300'000'000);
  EXPECT_TRUE(configuration.ServerRootPath.IsEmpty());
  EXPECT_EQ(configuration.ThrottleKBPS, 0u);
  EXPECT_FALSE(configuration.UseSSLFlag);
  EXPECT_FALSE(configuration.RequireTLS12);
  EXPECT_FALSE(configuration.AllowSSLMixedMode);
  EXPECT_EQ(configuration.SSLCertificateFilePath, FileLocation(scratch.Path("certfile.pem")));
  EXPECT_EQ(configuration.SSLPrivateKeyFilePath, FileLocation(scratch.Path("private.key")));
  EXPECT_FALSE(configuration.DynamicThrottleEnabled);
  EXPECT_EQ(configuration.DynamicThrottlePercentage, 0.0);
  EXPECT_FALSE(configuration.ServerCredentials.certificate);
  EXPECT_FALSE(configuration.HttpLogDirectoryPath.has_value());
  EXPECT_EQ(configuration.HttpLogExpirationDays, 0u);
  EXPECT_TRUE(configuration.UseKeepAlive);
  EXPECT_TRUE(configuration.ServeStaticFiles);

  EXPECT_FALSE(configuration.EDR.IsEnabled);
  EXPECT_TRUE(configuration.EDR.ConnectList.IsEmpty());
  EXPECT_TRUE(configuration.EDR.DirectConnect);
  EXPECT_FALSE(configuration.EDR.UseProxySettings);
  EXPECT_EQ(configuration.EDR.MaxConnections, 2048u);
  EXPECT_EQ(configuration.EDR.NumThreads, 4u);
  EXPECT_EQ(configuration.EDR.NumQueueSlots, 128u);
  EXPECT_EQ(configuration.EDR.InactivityTimeout, 60u);
  EXPECT_EQ(configuration.EDR.UsageDBPath, FileLocation(scratch.Path("Usage.db")));
  EXPECT_TRUE(configuration.EDR.AllowedClientSubnets.IsEmpty());
  EXPECT_FALSE(configuration.EDR.AllowNonConnect);
}

// Settings in their units, flags as any number but 0, texts as stored, an empty request-log
// directory as none, and the server module's key apart from the EDR module's of the same name.
TEST(HTTPServerConfigurationTest, SettingsAreReadInTheirUnits) {
  ScratchDirectory scratch;
  WriteSetting("HTTPServer", "ReadTimeOut", "5");
  WriteSetting("HTTPServer", "WriteTimeOut", "4294967295");
  WriteSetting("HTTPServer", "DynamicThrottlePercentage", "75");
  WriteSetting("HTTPServer", "HttpLogDirectoryPath", "");
  WriteSetting("HTTPServer", "UseKeepAlive", "0");
  WriteSetting("HTTPServer", "UseSSLFlag", "2");
  WriteSetting("HTTPServer", "IsEnabled", "x");
  WriteSetting("HTTPServer", "BindAddressList", "127.0.0.2; ::1");
  WriteSetting("HTTPServer", "LogFilePath", "/var/log/relay.log");
  WriteSetting("EDR", "IsEnabled", "1");
  WriteSetting("EDR", "MaxConnections", "16");
  WriteSetting("EDR", "UsageDBPath", "edr\\usage.db");
  WriteSetting("EDR", "ConnectList", "a.example:443");
  WriteSetting("EDR", "AllowedClientSubnets", "10.0.0.0/8;fd00::/8");
  WriteSetting("EDR", "AllowNonConnect", "1");
  const HTTPServerConfiguration configuration("VYDRelay");
  EXPECT_EQ(configuration.ReadTimeOut, 5'000'000);
  EXPECT_EQ(configuration.WriteTimeOut, 4'294'967'295'000'000);
  EXPECT_EQ(configuration.DynamicThrottlePercentage, 0.75);
  EXPECT_FALSE(configuration.HttpLogDirectoryPath.has_value());
  EXPECT_FALSE(configuration.UseKeepAlive);
  EXPECT_TRUE(configuration.UseSSLFlag);
  EXPECT_TRUE(configuration.IsEnabled);
  EXPECT_EQ(configuration.BindAddressList.Text(), "127.0.0.2; ::1");
  EXPECT_EQ(configuration.LogFilePath, FileLocation("/var/log/relay.log"));
  EXPECT_EQ(configuration.MaxConnections, 2048u);
  EXPECT_TRUE(configuration.EDR.IsEnabled);
  EXPECT_EQ(configuration.EDR.MaxConnections, 16u);
  EXPECT_EQ(configuration.EDR.UsageDBPath, FileLocation(scratch.Path("edr/usage.db")));
  EXPECT_EQ(configuration.EDR.ConnectList.Text(), "a.example:443");
  EXPECT_EQ(configuration.EDR.AllowedClientSubnets.Text(), "10.0.0.0/8;fd00::/8");
  EXPECT_TRUE(configuration.EDR.AllowNonConnect);

  WriteSetting("HTTPServer", "HttpLogDirectoryPath", "httplog");
  EXPECT_EQ(HTTPServerConfiguration("VYDRelay").HttpLogDirectoryPath,
            std::optional<FileLocation>(FileLocation(scratch.Path("httplog"))));
}

// The port: a value that is no whole number from 1 to 65535 leaves the default, and one critical
// line names the setting, the value and the port used instead; never a port cut to 16 bits (70000
// is not 4464) nor the system's choice (0). A good port is taken without a word. The seeder of
// `make run` and the relay's status reads take the same port (ReadPortNumber).
TEST(HTTPServerConfigurationTest, ABadPortIsTheDefaultWithOneCriticalLine) {
  ScratchDirectory scratch;
  const struct {
    const char* stored;
    std::uint32_t port;
  } cases[] = {{"abc", 52311},   {"-1", 52311},    {"44713.5", 52311}, {"0", 52311},
               {"70000", 52311}, {"65536", 52311}, {"52312", 52312},   {"65535", 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteSetting("HTTPServer", "PortNumber", c.stored);
    const LogRecorder log{kCriticalChannel};
    EXPECT_EQ(HTTPServerConfiguration("VYDRelay").PortNumber, c.port);
    EXPECT_EQ(HTTPServerConfiguration::ReadPortNumber("VYDRelay"), c.port);
    const std::string line =
        std::string("Setting _VYDRelay_HTTPServer_PortNumber has the value \"") + c.stored +
        "\", which is not a whole number from 1 to 65535: using the default "
        "52311";
    if (c.port == 52311) {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(line));
    } else {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
    }
  }
}

// The server root: the setting, else the web root (the machine's wwwRootFolder, else a folder of
// the server storage); an empty setting is the same as none.
TEST(HTTPServerConfigurationTest, TheServerRootDefaultsToTheWebRoot) {
  ScratchDirectory scratch;
  WriteMachineValue("GlobalOptions", "StoragePath", "server");
  EXPECT_EQ(HTTPServerConfiguration("VYDRelay").ServerRootPath,
            FileLocation(scratch.Path("server/wwwrootvyd")));
  WriteMachineValue("", "wwwRootFolder", "w");
  EXPECT_EQ(HTTPServerConfiguration("VYDRelay").ServerRootPath, FileLocation(scratch.Path("w")));
  WriteSetting("HTTPServer", "ServerRootPath", "");
  EXPECT_EQ(HTTPServerConfiguration("VYDRelay").ServerRootPath, FileLocation(scratch.Path("w")));
  WriteSetting("HTTPServer", "ServerRootPath", "r");
  EXPECT_EQ(HTTPServerConfiguration("VYDRelay").ServerRootPath, FileLocation(scratch.Path("r")));

  EXPECT_EQ(HTTPServerConfiguration::ReadServerRootPath("VYDRelay", "elsewhere"),
            FileLocation(scratch.Path("r")));
  WriteSetting("HTTPServer", "ServerRootPath", "");
  EXPECT_EQ(HTTPServerConfiguration::ReadServerRootPath("VYDRelay", "\\elsewhere"),
            FileLocation(scratch.Path("elsewhere")));
}

// The body size limit is read at every call, in MB; 4,096 MB and more are the largest 32-bit
// limit, not a wrapped one.
TEST(HTTPServerConfigurationTest, TheBodySizeLimitIsReadAtEveryCall) {
  ScratchDirectory scratch;
  EXPECT_EQ(GetHTTPServerBodySizeLimit(), 104'857'600u);
  const struct {
    const char* stored;
    std::uint64_t bytes;
  } cases[] = {
      {"2", 2'097'152},
      {"3", 3'145'728},
      {"4095", 4'293'918'720},
      {"4096", 4'294'967'295},
      {"4097", 4'294'967'295},
      {"4294967295", 4'294'967'295},
      {"0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteSetting("HTTPServer", "BodySizeLimit", c.stored);
    EXPECT_EQ(GetHTTPServerBodySizeLimit(), c.bytes);
  }
}

// The EDR relay keeps a copy of the settings: it shares the in-memory credentials.
TEST(HTTPServerConfigurationTest, ACopySharesTheCredentials) {
  ScratchDirectory scratch;
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerCredentials.certificate =
      DuplicateX509(TestPKI::Instance().Server().certificate.Get());
  configuration.AllowSSLMixedMode = true;
  const HTTPServerConfiguration copy = configuration;
  EXPECT_EQ(copy.ServerCredentials.certificate.Get(),
            configuration.ServerCredentials.certificate.Get());
  EXPECT_TRUE(copy.AllowSSLMixedMode);
}

}  // namespace

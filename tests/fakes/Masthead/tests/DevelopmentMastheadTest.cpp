#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Setting(const char* variable) {
  AutoUString<UTF8> text;
  ReadConfigurationString(kClientSettings, "VYDRelay", "Cryptography", variable, text);
  return text.Text().StdString();
}

struct DevelopmentMastheadTest : ::testing::Test {
  DevelopmentMastheadTest() {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", "client"));
  }
  std::string MastheadFile() {
    return GetClientStorageLocation().Text().StdString() + "/ActionSite.apmm";
  }
  ScratchDirectory scratch;
  TrustAnchorsReloadForTest reload;
};

// A fresh root gets everything: the relay's trust anchors read back as the development roots and
// registrars, the registrar names, and a signed masthead for the gather URL.
TEST_F(DevelopmentMastheadTest, AFreshRootGetsAnchorsSettingsAndASignedMasthead) {
  const std::string report = SeedDevelopmentMasthead("http://127.0.0.1:52311/sites/actionsite");
  EXPECT_THAT(report, HasSubstr("masthead "));
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  EXPECT_EQ(X509_cmp(CurrentRootCertificate().Get(), pki.root.certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(LegacyRootCertificate().Get(), pki.legacyRoot.certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(CurrentRegistrarCertificate().Get(), pki.registrar.certificate.Get()), 0);
  EXPECT_EQ(Setting("ActionRegistrarPrefix1"), kDevelopmentActionRegistrarPrefix);
  EXPECT_EQ(Setting("EnterpriseRegistrarPrefix"), kDevelopmentEnterpriseRegistrarPrefix);
  EXPECT_EQ(Setting("ConsumerRegistrationName"), kDevelopmentConsumerRegistrationName);
  const std::string masthead = ReadFile(MastheadFile());
  EXPECT_THAT(masthead, StartsWith("MIME-Version: 1.0\r\nContent-Type: multipart/signed;"));
  EXPECT_THAT(masthead,
              HasSubstr("x-plomet-site-gather-url: http://127.0.0.1:52311/sites/actionsite\r\n"));
}

// A second seed keeps what is there: the hierarchy (same root), a masthead and settings that the
// user changed.
TEST_F(DevelopmentMastheadTest, ASecondSeedKeepsWhatIsThere) {
  SeedDevelopmentMasthead();
  const DevelopmentPKI first = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  WriteFile(MastheadFile(), "the user's masthead");
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Cryptography",
                                       "ActionRegistrarPrefix1", "Own Registrar:"));
  EXPECT_EQ(SeedDevelopmentMasthead(), "");
  const DevelopmentPKI second = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  EXPECT_EQ(X509_cmp(first.root.certificate.Get(), second.root.certificate.Get()), 0);
  EXPECT_EQ(ReadFile(MastheadFile()), "the user's masthead");
  EXPECT_EQ(Setting("ActionRegistrarPrefix1"), "Own Registrar:");
}

}  // namespace

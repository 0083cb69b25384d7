#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/GatherService/Masthead/tests/MastheadTestSupport.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "tests/fakes/Relay/DevelopmentMastheadFixture.h"
#include "tests/fakes/ScopedEnvironment.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kOtherURL[] = "http://127.0.0.1:52311/cgi-bin/bfgather.exe/actionsite?v=2";

// Every test leaves the process's digests at their defaults, as a masthead without lists does.
struct MastheadStateTest : DevelopmentMastheadFixture {
  ~MastheadStateTest() override {
    AuthorizedDigestAlgorithms::Instance().Set({CopiedUString<UTF8>("sha256"), CopiedUString<UTF8>("sha1")},
                                               {CopiedUString<UTF8>("sha256"), CopiedUString<UTF8>("sha1")});
  }
  RevocationStore revocations;
  MastheadRegistry registry{revocations};
  MastheadState state{registry, CharacterSetNames("windows-1252", "UTF-8")};
};

// A load reads a changed file once, answers its values and registers it; a masthead whose
// signature fails, written over it, changes nothing and is read again at the next load.
TEST_F(MastheadStateTest, OnlyAnAcceptedMastheadReplacesTheState) {
  WriteMasthead(ActionSiteFile(), "x-vyd-require-tls12: 1\r\nx-plomet-site-serial-number: 77\r\n");
  state.Load();
  EXPECT_EQ(state.GetGatherURL().Text().StdString(), kDevelopmentGatherURL);
  EXPECT_EQ(state.SerialNumber(), 77u);
  EXPECT_TRUE(state.UseCurrentClientCertificate());
  EXPECT_TRUE(registry.Contains(kDevelopmentGatherURL));

  // Signed by a signer outside the development hierarchy.
  const CertificateAndKey& stranger = TestPKI::Instance().Stranger();
  WriteSigned(ActionSiteFile(),
              SignedMastheadText(stranger, {}, DevelopmentMastheadHeaders(kOtherURL)));
  EXPECT_THROW(state.Load(), NoAuthorizedSignature);
  EXPECT_EQ(state.GetGatherURL().Text().StdString(), kDevelopmentGatherURL);
  EXPECT_EQ(state.SerialNumber(), 77u);
  EXPECT_FALSE(registry.Contains(kOtherURL));
  // Read again, not taken as read.
  EXPECT_THROW(state.Load(), NoAuthorizedSignature);

  WriteMasthead(ActionSiteFile());
  state.Load();
  EXPECT_FALSE(state.UseCurrentClientCertificate());
  EXPECT_EQ(state.SerialNumber(), 1u);
}

// An untouched file is read once: replacing its bytes but keeping its time goes unseen.
TEST_F(MastheadStateTest, AnUntouchedFileIsReadOnce) {
  WriteMasthead(ActionSiteFile(), "x-plomet-site-serial-number: 5\r\n");
  state.Load();
  const auto time = std::filesystem::last_write_time(ActionSiteFile());
  WriteFile(ActionSiteFile(), "not a masthead");
  std::filesystem::last_write_time(ActionSiteFile(), time);
  state.Load();
  EXPECT_EQ(state.SerialNumber(), 5u);
}

// A signature list of sha256 alone narrows the allowed digests and logs both lists; a masthead
// with the default lists logs nothing when they already are so.
TEST_F(MastheadStateTest, TheDigestListsFollowTheMastheadAndAreLoggedWhenTheyChange) {
  WriteMasthead(ActionSiteFile());
  state.Load();
  Lines();
  const std::size_t before = Lines().size();
  WriteMasthead(ActionSiteFile(), "x-plomet-site-serial-number: 2\r\n");
  state.Load();
  EXPECT_EQ(Lines().size(), before);

  WriteMasthead(ActionSiteFile(), "x-plomet-site-signature-hash-algorithms: sha256\r\n");
  state.Load();
  EXPECT_FALSE(AuthorizedDigestAlgorithms::Instance().IsAllowedName("sha1"));
  const std::vector<std::string> lines = Lines();
  const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                       lines.end());
  EXPECT_THAT(added, ElementsAre("Signature Algorithms: sha256", "Download Algorithms: sha256, sha1"));
}

// The summary follows the file and survives its deletion.
TEST_F(MastheadStateTest, TheSummaryStaysWhenTheFileIsDeleted) {
  WriteMasthead(ActionSiteFile(), "x-vyd-minimum-supported-relay-level: 9.5.1\r\n");
  EXPECT_EQ(state.GetSummary().minimumRelayLevel.Text().StdString(), "9.5.1");
  std::filesystem::remove(ActionSiteFile());
  EXPECT_THROW(state.Load(), FileItemError);
  EXPECT_EQ(state.GetSummary().minimumRelayLevel.Text().StdString(), "9.5.1");
}

// The summary's content-file character set is the masthead's, else the one the state was given.
TEST_F(MastheadStateTest, TheSummaryCharsetIsTheMastheadsElseTheGivenOne) {
  WriteMasthead(ActionSiteFile());
  EXPECT_EQ(state.GetSummary().pmfCharset.Text().StdString(), "windows-1252");
  WriteMasthead(ActionSiteFile(),
                "x-vyd-pmf-charset: ISO-8859-1\r\nx-plomet-site-serial-number: 2\r\n");
  EXPECT_EQ(state.GetSummary().pmfCharset.Text().StdString(), "ISO-8859-1");
}

// With the crypto library started outside FIPS mode, a masthead asking for FIPS mode announces
// the restart once however often it is loaded.
TEST_F(MastheadStateTest, AFIPSWishAfterStartUpAnnouncesARestartOnce) {
  WriteMasthead(ActionSiteFile(), "x-vyd-require-fips-cryptography: 1\r\n");
  state.Load();
  WriteMasthead(ActionSiteFile(), "x-vyd-require-fips-cryptography: 1\r\nx-plomet-site-serial-number: 3\r\n");
  state.Load();
  const std::vector<std::string> lines = Lines();
  // Once per process: a repeated run of this test in the same process sees no second line.
  static bool announced = false;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FIPS mode changed, restart required."),
            announced ? 0 : 1);
  announced = true;
  EXPECT_EQ(state.SerialNumber(), 3u);
}

// The unverified FIPS question: a broken signature still answers; no file is false.
TEST_F(MastheadStateTest, TheStartUpFIPSQuestionIgnoresTheSignature) {
  const CertificateAndKey& stranger = TestPKI::Instance().Stranger();
  WriteSigned(ActionSiteFile(),
              SignedMastheadText(stranger, {},
                                 DevelopmentMastheadHeaders() +
                                     "x-vyd-require-fips-cryptography: 1\r\n"));
  EXPECT_TRUE(ActionSiteMastheadRequiresFIPS());
  std::filesystem::remove(ActionSiteFile());
  EXPECT_FALSE(ActionSiteMastheadRequiresFIPS());
}

// Before the crypto library starts, as in start-up's step 2, a masthead asking for FIPS mode (read
// with its signature ignored) says so, and the start in FIPS mode fails here for want of a FIPS
// library, its failure following that line. The library starts once per process, so this runs in
// a process of its own.
TEST(MastheadStateStartUpTest, AFIPSWishBeforeStartUpIsAnnouncedThenTheLoaderFails) {
  const auto body = [](ChildChecks& checks) {
    const ScratchDirectory noProviders;
    const ScopedEnvironment providers("VYD_LIBPATH", noProviders.Path());
    // The state root, made last: VYD_ROOT names it.
    const ScratchDirectory scratch;
    checks.Expect(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                           "StoragePath", "client"),
                  "client storage path");
    std::filesystem::create_directories(scratch.Path("client"));
    WriteFile(scratch.Path("client/ActionSite.apmm"),
              Masthead("x-vyd-require-fips-cryptography: 1\r\n"));
    RecordingLogWriter log{{kCriticalChannel}};
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(log);
    checks.ExpectThrow<Crypto_wrapper_load_library_Failed>(
        [] { ApplyFIPSDecision(ActionSiteMastheadRequiresFIPS()); }, "the FIPS start");
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(log);
    const std::vector<std::string> lines = log.Lines();
    checks.Expect(lines.size() == 1 && lines[0].ends_with("|FIPS mode enabled by masthead."),
                  "lines: " + std::to_string(lines.size()) +
                      (lines.empty() ? std::string() : " first " + lines[0]));
    checks.Expect(!IsOpenSSLInitialized(), "the library did not start");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

}  // namespace

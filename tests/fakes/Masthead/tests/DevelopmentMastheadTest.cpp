#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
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

// A masthead of a deployment: signed under a root of its own.
std::string DeploymentMasthead(const std::string& gatherURL) {
  const CertificateAndKey root =
      TestCertificateBuilder().Subject({{13, "Deployment Root"}}).Serial(1).CA().Build();
  const CertificateAndKey signer = TestCertificateBuilder()
                                       .Subject({{13, "Deployment Action Site"}})
                                       .Serial(2)
                                       .IssuedBy(root)
                                       .Build();
  return SignedMastheadText(signer, {root.certificate.Get()},
                            DevelopmentMastheadHeaders(gatherURL));
}

// A second seed keeps what is there: the hierarchy (same root), a masthead for the port and
// settings that the user changed.
TEST_F(DevelopmentMastheadTest, ASecondSeedKeepsWhatIsThere) {
  SeedDevelopmentMasthead();
  const DevelopmentPKI first = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  const std::string masthead = ReadFile(MastheadFile());
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Cryptography",
                                       "ActionRegistrarPrefix1", "Own Registrar:"));
  EXPECT_EQ(SeedDevelopmentMasthead(), "");
  const DevelopmentPKI second = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  EXPECT_EQ(X509_cmp(first.root.certificate.Get(), second.root.certificate.Get()), 0);
  EXPECT_EQ(ReadFile(MastheadFile()), masthead);
  EXPECT_EQ(Setting("ActionRegistrarPrefix1"), "Own Registrar:");
}

// A masthead in place follows the port when it is the seed's own: signed again when it names
// another port or cannot be read at all; kept when it names the port (whatever its path), and
// never touched when a deployment signed it, whichever port it names: that one is kept with a line
// that says why the relay may refuse it (and the port it names when it is not the relay's).
TEST_F(DevelopmentMastheadTest, OnlyItsOwnMastheadFollowsThePort) {
  const std::string configured = DevelopmentGatherURL(53130);
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
  const std::string kept = " kept: it is not signed under the development root " +
                           scratch.Path("development-pki/root.pem") +
                           ", so the relay accepts it only if the trust anchors of "
                           "_VYDRelay_Cryptography_TrustAnchorsFile hold its root";
  const struct {
    const char* name;
    std::string masthead;
    bool replaced;
    std::string said;  // after the path on the masthead's report line, none when empty
  } cases[] = {
      {"OwnForAnotherPort",
       DevelopmentMastheadText(pki, DevelopmentMastheadHeaders(DevelopmentGatherURL(52311))), true,
       " (replacing one for " + DevelopmentGatherURL(52311) + ")"},
      {"OwnForThePort",
       DevelopmentMastheadText(pki,
                               DevelopmentMastheadHeaders("http://127.0.0.1:53130/x/actionsite")),
       false, ""},
      {"Empty", "", true, " (replacing one that could not be read)"},
      {"NotASignedMessage", "the user's masthead", true, " (replacing one that could not be read)"},
      {"ADeploymentsForAnotherPort", DeploymentMasthead(DevelopmentGatherURL(52311)), false,
       kept + "; it names port 52311, and the relay's is 53130"},
      {"ADeploymentsForThePort", DeploymentMasthead(configured), false, kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(GetClientStorageLocation().Text().StdString());
    WriteFile(MastheadFile(), c.masthead);
    const std::string report = SeedDevelopmentMasthead(configured);
    if (c.said.empty()) {
      EXPECT_THAT(report, Not(HasSubstr("masthead ")));
    } else {
      EXPECT_THAT(report, HasSubstr("masthead " + MastheadFile() + c.said + "\n"));
    }
    if (c.replaced) {
      EXPECT_THAT(ReadFile(MastheadFile()),
                  HasSubstr("x-plomet-site-gather-url: " + configured + "\r\n"));
    } else {
      EXPECT_EQ(ReadFile(MastheadFile()), c.masthead);
    }
  }
}

// What a run of the seeder program left: its exit status, standard output and error.
struct SeederRun {
  int status = -1;
  std::string output;
  std::string error;
};

// Runs the seeder program on the test's state root (VYD_ROOT), as `make run` does.
SeederRun RunSeeder(const ScratchDirectory& scratch) {
  const std::string outputPath = scratch.Path("seeder-stdout");
  const std::string errorPath = scratch.Path("seeder-stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  char* const argv[] = {const_cast<char*>(SEEDER_EXECUTABLE), nullptr};
  pid_t child = 0;
  SeederRun run;
  if (posix_spawn(&child, SEEDER_EXECUTABLE, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.output = ReadFile(outputPath);
  run.error = ReadFile(errorPath);
  return run;
}

std::string StoragePath(const char* application) {
  AutoUString<UTF8> text;
  ReadConfigurationString(kMachineSettings, application, "GlobalOptions", "StoragePath", text);
  return text.Text().StdString();
}

// The program seeds a state root the way `make run` needs it and mends one that lost its hive or
// its masthead: the storage paths the hive lacks, and a masthead for the port the settings name
// (the port changed, the masthead removed: the new one names the new port).
TEST(SeedDevelopmentMastheadProgramTest, SeedsWhatIsMissingForTheConfiguredPort) {
  ScratchDirectory scratch;
  const std::string masthead = scratch.Path("client/ActionSite.apmm");
  SeederRun fresh = RunSeeder(scratch);
  ASSERT_EQ(fresh.status, 0) << fresh.error;
  EXPECT_EQ(StoragePath("Dazovevari Ruruvo"), "server");
  EXPECT_EQ(StoragePath("DididaririRaderi"), "client");
  EXPECT_THAT(ReadFile(masthead), HasSubstr("x-plomet-site-gather-url: "
                                            "http://127.0.0.1:52311/cgi-bin/bfgather.exe/"
                                            "actionsite\r\n"));

  // The port changed: the masthead follows it, with nothing removed by hand.
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", "52312"));
  const SeederRun moved = RunSeeder(scratch);
  ASSERT_EQ(moved.status, 0) << moved.error;
  EXPECT_THAT(moved.output, HasSubstr("masthead " + masthead));
  EXPECT_THAT(ReadFile(masthead), HasSubstr("x-plomet-site-gather-url: "
                                            "http://127.0.0.1:52312/cgi-bin/bfgather.exe/"
                                            "actionsite\r\n"));
  const SeederRun same = RunSeeder(scratch);
  ASSERT_EQ(same.status, 0) << same.error;
  EXPECT_EQ(same.output, "");

  // Without its hive the root gets its storage paths and settings again, and the masthead the
  // default port again.
  std::filesystem::remove(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"));
  const SeederRun again = RunSeeder(scratch);
  ASSERT_EQ(again.status, 0) << again.error;
  EXPECT_EQ(StoragePath("Dazovevari Ruruvo"), "server");
  EXPECT_EQ(StoragePath("DididaririRaderi"), "client");
  EXPECT_EQ(Setting("TrustAnchorsFile"), scratch.Path("development-pki/trust-anchors.pem"));
  EXPECT_THAT(ReadFile(masthead), HasSubstr("x-plomet-site-gather-url: "
                                            "http://127.0.0.1:52311/cgi-bin/bfgather.exe/"
                                            "actionsite\r\n"));
  EXPECT_THAT(again.output, HasSubstr("masthead " + masthead + " (replacing one for "
                                      "http://127.0.0.1:52312/cgi-bin/bfgather.exe/actionsite)"));
}

// A bad port is the relay's to say, on its console and in its log: the seeder signs for the
// default port without a word of its own.
TEST(SeedDevelopmentMastheadProgramTest, LeavesABadPortToTheRelayToSay) {
  ScratchDirectory scratch;
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", "abc"));
  const SeederRun run = RunSeeder(scratch);
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.error, "");
  EXPECT_THAT(ReadFile(scratch.Path("client/ActionSite.apmm")),
              HasSubstr("x-plomet-site-gather-url: http://127.0.0.1:52311/"));
}

// A root it cannot seed (a hive it may not write over) ends it with 2, the root, the reason and
// what to do.
TEST(SeedDevelopmentMastheadProgramTest, AFailureSaysWhatToDo) {
  ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.Path("registry"));
  WriteFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"), "REGEDIT4\n");
  const SeederRun run = RunSeeder(scratch);
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.error, HasSubstr("Cannot seed the state root " + scratch.Path() +
                                   ": cannot write the setting Dazovevari "
                                   "Ruruvo\\GlobalOptions\\StoragePath\n"));
  EXPECT_THAT(run.error, HasSubstr("Mend that and run it again; to begin afresh instead, remove " +
                                   scratch.Path()));
}

}  // namespace

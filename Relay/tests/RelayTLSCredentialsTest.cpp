/*
 * Checks how the relay's TLS credentials are loaded from the key storage, reported when they fail,
 * and cleaned up. The fixture writes a valid set of files; a test then leaves, spoils or adds to
 * them before it constructs RelayTLSCredentials, which does all the reading and logging in its
 * constructor. A loaded object offers a temporary chain file and a TLS context, and its
 * destruction removes that file. The constructor's flag selects the current pair when true and
 * lets the legacy pair be tried when false.
 */
#include "Relay/RelayTLSCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/TestKeyStorage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A local client after its key exchange: the test PKI's computer certificate, its CA and its key.
struct RelayTLSCredentialsTest : ::testing::Test {
  void SetUp() override {
    StartOpenSSLForTest();
    keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                      pki.Computer().key.Get());
  }

  const TestPKI& pki = TestPKI::Instance();
  ScratchDirectory scratch;
  // Built on scratch, so it must stay declared after it.
  TestKeyStorage keys{scratch};
};

TEST_F(RelayTLSCredentialsTest, LoadedCredentialsGiveAPrivateChainFileThatGoesWithThem) {
  // Kept outside the block so the path can still be checked once the credentials are destroyed.
  std::string chainPath;
  {
    const RelayTLSCredentials credentials(true);
    ASSERT_TRUE(credentials.IsLoaded());
    chainPath = credentials.ChainFile().Text().StdString();
    EXPECT_EQ(std::filesystem::path(chainPath).parent_path(), scratch.Path("tmp"));
    EXPECT_THAT(std::filesystem::path(chainPath).filename().string(), StartsWith("tarvok"));
    struct stat status {};
    ASSERT_EQ(stat(chainPath.c_str(), &status), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The order matters: in a TLS chain the server's own certificate comes first, then its issuer.
    EXPECT_EQ(ReadFile(chainPath), CertificatePEM(pki.Computer().certificate.Get()) +
                                       CertificatePEM(pki.ClientCA().certificate.Get()));
    EXPECT_TRUE(credentials.CreateTLSContext(true));
  }
  EXPECT_FALSE(std::filesystem::exists(chainPath));
  EXPECT_THAT(TemporaryFiles(scratch), IsEmpty());
}

// Every problem with the files is one critical line naming the first of them; the credentials are
// not loaded, and the empty chain file still goes with the object.
TEST_F(RelayTLSCredentialsTest, EachMissingOrUnreadableFileIsOneLine) {
  // There is a BEGIN line but no END line, so the file exists and opens but fails as PEM.
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n";
  const std::string keyInTheClear = PrivateKeyPEM(pki.Computer().key.Get());
  // One way to damage a valid storage and the log line it must give. A non-null missing selects
  // the exact comparison, line followed by that file's path; with null, line is only a prefix and
  // text must appear after it.
  struct Case {
    const char* name;
    std::function<void(const TestKeyStorage&, const ScratchDirectory&)> spoil;
    std::string line;  // the whole line for a missing file, else its start
    const char* missing;
    std::string text;  // what the reader's text holds
  };
  const Case cases[] = {
      {"every file missing",
       [](const TestKeyStorage& files, const ScratchDirectory&) {
         // All three files are gone, yet only the certificate is reported, because the first
         // problem ends the checks.
         files.Remove(TestKeyStorage::kCertificate);
         files.Remove(TestKeyStorage::kCACertificate);
         files.Remove(TestKeyStorage::kKey);
       },
       "No client certificate exists at ", TestKeyStorage::kCertificate, ""},
      {"key missing",
       [](const TestKeyStorage& files, const ScratchDirectory&) {
         files.Remove(TestKeyStorage::kKey);
       },
       "No client private key exists at ", TestKeyStorage::kKey, ""},
      {"CA certificate missing",
       [](const TestKeyStorage& files, const ScratchDirectory&) {
         files.Remove(TestKeyStorage::kCACertificate);
       },
       "No client CA certificate exists at ", TestKeyStorage::kCACertificate, ""},
      {"certificate of garbage",
       [&](const TestKeyStorage& files, const ScratchDirectory&) {
         files.Write(TestKeyStorage::kCertificate, garbage);
       },
       "Error reading client certificate file: ", nullptr, "PEMReadX509Failed"},
      {"key in the clear",
       [&](const TestKeyStorage& files, const ScratchDirectory&) {
         files.Write(TestKeyStorage::kKey, keyInTheClear);
       },
       "Error reading client private key file: ", nullptr, "Bad message"},
      {"key under another machine key",
       [](const TestKeyStorage&, const ScratchDirectory& root) {
         // The key file itself stays untouched; replacing the machine key is enough to make it
         // unreadable, with the same error as a key in the clear.
         WriteFile(root.Path("registry/machine.key"), std::string(32, 'k'));
       },
       "Error reading client private key file: ", nullptr, "Bad message"},
      {"CA certificate of garbage",
       [&](const TestKeyStorage& files, const ScratchDirectory&) {
         files.Write(TestKeyStorage::kCACertificate, garbage);
       },
       "Error reading client CA certificate file: ", nullptr, "PEMReadX509Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps one case's damage out of the next. RelayTLSCredentials
    // takes no path, and the checks below expect it to use this root, so root and files must be
    // set up before it is constructed.
    const ScratchDirectory root;
    const TestKeyStorage files(root);
    files.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                       pki.Computer().key.Get());
    c.spoil(files, root);
    // Recording begins after the files are spoiled and just before the constructor runs, so the
    // one line expected below is the constructor's.
    LogManagerRecording log{kCriticalChannel};
    {
      const RelayTLSCredentials credentials(true);
      EXPECT_FALSE(credentials.IsLoaded());
      // A failed load still creates its chain file, so the destructor has one to remove in this
      // case too.
      EXPECT_THAT(TemporaryFiles(root), SizeIs(1));
    }
    EXPECT_THAT(TemporaryFiles(root), IsEmpty());
    const std::vector<std::string> lines = log.Messages();
    // This must be an ASSERT, since lines[0] is read next and would be out of range on an empty
    // log.
    ASSERT_THAT(lines, SizeIs(1));
    if (c.missing != nullptr) {
      EXPECT_EQ(lines[0], c.line + files.Path(c.missing));
    } else {
      EXPECT_THAT(lines[0], StartsWith(c.line));
      EXPECT_THAT(lines[0].substr(c.line.size()), HasSubstr(c.text));
    }
  }
}

// An authenticating relay whose masthead asks for the legacy certificates serves those when both
// files exist, and the current ones otherwise; the key file is the same either way.
TEST_F(RelayTLSCredentialsTest, TheLegacyPairIsUsedOnlyWhenBothFilesExist) {
  const CertificateAndKey legacy = LegacyComputerForTest();
  // The choice of pair is logged on the debug channel. The recorder outlives both blocks, so its
  // messages add up: one after the first block, two after the second.
  LogManagerRecording log{kDebugChannel};
  {
    // Only half of the legacy pair exists here, so the current certificate and CA are served.
    keys.WriteCertificate(TestKeyStorage::kLegacyCertificate, legacy.certificate.Get());
    const RelayTLSCredentials credentials(false);
    ASSERT_TRUE(credentials.IsLoaded());
    EXPECT_EQ(ReadFile(credentials.ChainFile().Text().StdString()),
              CertificatePEM(pki.Computer().certificate.Get()) +
                  CertificatePEM(pki.ClientCA().certificate.Get()));
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("Legacy client or client CA certificate does not exist, using main "
                          "certificate for authenticating relay HTTPS server."));
  {
    // The legacy certificate from the block above is still stored, so this second file completes
    // the pair.
    keys.WriteCertificate(TestKeyStorage::kLegacyCACertificate, pki.Root().certificate.Get());
    const RelayTLSCredentials credentials(false);
    ASSERT_TRUE(credentials.IsLoaded());
    EXPECT_EQ(ReadFile(credentials.ChainFile().Text().StdString()),
              CertificatePEM(legacy.certificate.Get()) +
                  CertificatePEM(pki.Root().certificate.Get()));
    // No separate legacy key was written: the context is built with the key that SetUp stored.
    EXPECT_TRUE(credentials.CreateTLSContext(false));
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("Legacy client or client CA certificate does not exist, using main "
                          "certificate for authenticating relay HTTPS server.",
                          "Using legacy client and client CA certificates for authenticating relay "
                          "HTTPS server."));
  // The current pair is chosen without a word.
  const RelayTLSCredentials current(true);
  // Still the two lines of the blocks above, although both legacy files exist by now.
  EXPECT_THAT(log.Messages(), SizeIs(2));
}

}  // namespace

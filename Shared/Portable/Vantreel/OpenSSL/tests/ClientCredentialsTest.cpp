/*
 * Tests how a client's certificate, CA certificate and protected private key are loaded from its
 * key storage. SetUp points the StoragePath setting at a scratch directory and fills it with a
 * valid current set; each test then removes, adds or damages files and calls a loader. A loader
 * gives an empty optional when a file is missing or unreadable, but only unreadable files are
 * logged. The legacy loader prefers the legacy certificate pair and falls back to the current one.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientCredentials.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A local client's key storage with the current certificate pair and the protected key; the
// client certificate is the test certificate, the CA certificate another one.
class ClientCredentialsTest : public TestCertificateTest {
 protected:
  void SetUp() override {
    TestCertificateTest::SetUp();
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", "client"));
    std::filesystem::create_directories(scratch_.Path("client/KeyStorage"));
    // These certificates are made with the one test key, so a key check could not tell them apart.
    // Their names and serials differ, and the tests compare content to learn which file was read.
    ca_ = CertificateForTest(Key(), "client CA", 7);
    legacy_ = CertificateForTest(Key(), "legacy client", 8);
    Write("__ClientCertificate.crt", CertificatePEM(Certificate()));
    Write("__ClientCACertificate.crt", CertificatePEM(ca_.Get()));
    const ByteVector protectedKey = ProtectData(PrivateKeyPEM(Key()));
    // The protected key is binary. Building the string from a range keeps any zero bytes, where a
    // C string would end at the first.
    Write("__EncryptedClientKey.pvk", std::string(protectedKey.begin(), protectedKey.end()));
  }
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(scratch_.Path("client/KeyStorage/" + name), bytes);
  }
  void Remove(const std::string& name) {
    std::filesystem::remove(scratch_.Path("client/KeyStorage/" + name));
  }

  ScratchDirectory scratch_;
  AutoX509 ca_;
  AutoX509 legacy_;
};

TEST_F(ClientCredentialsTest, ReadsTheCurrentFilesWithTheUnprotectedKey) {
  const std::optional<ClientCredentials> credentials = LoadCurrentClientCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(X509_cmp(credentials->clientCertificate.Get(), Certificate()), 0);
  EXPECT_EQ(X509_cmp(credentials->caCertificate.Get(), ca_.Get()), 0);
  // The key file was stored protected, so a match also shows that it was unprotected on loading.
  EXPECT_NO_THROW(CheckCertificateMatchesKey(Certificate(), credentials->privateKey.Get()));
}

TEST_F(ClientCredentialsTest, AnyMissingFileGivesNoCredentialsAndNoFailure) {
  for (const char* name :
       {"__ClientCertificate.crt", "__ClientCACertificate.crt", "__EncryptedClientKey.pvk"}) {
    SCOPED_TRACE(name);
    // The file is put back at the end of each round, so that exactly one is missing at a time.
    const std::string kept = ReadFile(scratch_.Path(std::string("client/KeyStorage/") + name));
    Remove(name);
    EXPECT_FALSE(LoadCurrentClientCredentials().has_value());
    // There is no legacy pair here, so this loader depends on the same three files.
    EXPECT_FALSE(LoadLegacyClientCredentials().has_value());
    Write(name, kept);
  }
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", ""));
  EXPECT_FALSE(LoadCurrentClientCredentials().has_value());
}

// The legacy pair counts only when both of its files exist.
TEST_F(ClientCredentialsTest, LegacyFirstTakesTheLegacyPairOnlyWhenComplete) {
  // With the legacy CA file still absent the pair is incomplete, and the current certificate must
  // come back instead of a mixture.
  Write("__ClientCertLegacy.crt", CertificatePEM(legacy_.Get()));
  std::optional<ClientCredentials> credentials = LoadLegacyClientCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(X509_cmp(credentials->clientCertificate.Get(), Certificate()), 0);

  // The test certificate plays the CA here, the reverse of the current pair, so both comparisons
  // below would fail if the current files were read.
  Write("__ClientCACertLegacy.crt", CertificatePEM(Certificate()));
  credentials = LoadLegacyClientCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(X509_cmp(credentials->clientCertificate.Get(), legacy_.Get()), 0);
  EXPECT_EQ(X509_cmp(credentials->caCertificate.Get(), Certificate()), 0);
}

// Damaged credentials are no credentials: each unreadable file is said on critical with its
// reader's failure, and nothing is raised, so that a relay with a damaged certificate or a key of
// another machine goes on without presenting one.
TEST_F(ClientCredentialsTest, UnreadableFilesAreLoggedAndGiveNoCredentials) {
  // Recording starts before the first load, and the lines are read after the last.
  LogManagerRecording log{kCriticalChannel};
  Write("__ClientCACertificate.crt", "not a certificate");
  EXPECT_FALSE(LoadCurrentClientCredentials().has_value());
  // Each damaged file is mended before the next one is spoiled, so every load has one fault and
  // adds one line.
  Write("__ClientCACertificate.crt", CertificatePEM(ca_.Get()));
  Write("__ClientCertificate.crt", std::string(4096, 'Z'));
  EXPECT_FALSE(LoadLegacyClientCredentials().has_value());
  Write("__ClientCertificate.crt", CertificatePEM(Certificate()));

  // A key protected under another machine's key does not unprotect.
  WriteFile(scratch_.Path("registry/machine.key"), std::string(32, 'x'));
  // Both certificates are whole again, so this failure comes from the key alone.
  EXPECT_FALSE(LoadCurrentClientCredentials().has_value());

  const std::vector<std::string> lines = log.Messages();
  // Asserted, not expected, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 tries the start of the line alone, so a result of 0 means that the line
  // begins with this text.
  EXPECT_EQ(lines[0].rfind("Error reading client CA certificate file: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("PEMReadX509Failed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("Error reading client certificate file: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Error reading client private key file: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("Bad message"), std::string::npos) << lines[2];
}

}  // namespace

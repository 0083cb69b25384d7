#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kKeySentence[] =
    "Private key must be stored along with the certificate or SSLPrivateKeyFilePath must be set to "
    "a proper value.";

struct ServerTLSContextTest : ::testing::Test {
  ScratchDirectory scratch;
  const TestPKI& pki = TestPKI::Instance();
  HTTPServerConfiguration configuration{"VYDRelay"};
  ServerLog log;

  // The certificate that the context serves.
  static X509* Served(const AutoSSL_CTX& context) {
    return SSL_CTX_get0_certificate(context.Get());
  }
};

// With UseSSLFlag the certificate file is served when it exists, else the credentials in memory;
// without the flag and without mixed mode there is no context at all.
TEST_F(ServerTLSContextTest, ServesTheFileOrTheCredentialsInMemory) {
  configuration.UseSSLFlag = true;
  configuration.ServerCredentials = SharedCertificateAndKey(CertificateAndKey{
      DuplicateX509(pki.Server().certificate.Get()), DuplicatePrivateKey(pki.Server().key.Get())});
  EXPECT_EQ(X509_cmp(Served(CreateServerTLSContext(configuration)), pki.Server().certificate.Get()),
            0);

  WriteFile(scratch.Path("certfile.pem"), CertificatePEM(pki.Client().certificate.Get()));
  WriteFile(scratch.Path("private.key"), PrivateKeyPEM(pki.Client().key.Get()));
  configuration.SSLCertificateFilePath = scratch.Location("certfile.pem");
  configuration.SSLPrivateKeyFilePath = scratch.Location("private.key");
  EXPECT_EQ(X509_cmp(Served(CreateServerTLSContext(configuration)), pki.Client().certificate.Get()),
            0);

  configuration.UseSSLFlag = false;
  EXPECT_FALSE(CreateServerTLSContext(configuration));
  EXPECT_THAT(log.LinesWith("SSL context"), IsEmpty());
}

// A context that cannot be made says what to set, and its failure ends the server's start.
TEST_F(ServerTLSContextTest, AContextThatCannotBeMadeSaysWhatToSet) {
  configuration.UseSSLFlag = true;
  configuration.SSLCertificateFilePath = scratch.Location("missing.pem");
  EXPECT_THROW(CreateServerTLSContext(configuration), OpenSSLError);
  EXPECT_THAT(
      log.LinesWith("SSL context"),
      ElementsAre(std::string("critical: Cannot create the SSL context. SSLCertificateFilePath "
                              "must be set to a valid full path name or ") +
                  kKeySentence));

  WriteFile(scratch.Path("certfile.pem"), CertificatePEM(pki.Client().certificate.Get()));
  configuration.SSLCertificateFilePath = scratch.Location("certfile.pem");
  configuration.SSLPrivateKeyFilePath = scratch.Location("missing.key");
  EXPECT_THROW(CreateServerTLSContext(configuration), OpenSSLError);
  EXPECT_THAT(log.LinesWith("SSL context").back(),
              std::string("critical: Cannot create the SSL context. ") + kKeySentence);
}

// Mixed mode without a certificate of its own: the generated "Tarvok Server" one is written to its
// file (mode 0600) at the first start and served again, unchanged, at the next, saying nothing; a
// file that holds no usable certificate is replaced, and that is said.
TEST_F(ServerTLSContextTest, TheGeneratedCertificateIsKeptAndReused) {
  configuration.AllowSSLMixedMode = true;
  configuration.GeneratedCertificateFile = scratch.Location("TarvokServer.pem");
  const AutoSSL_CTX first = CreateServerTLSContext(configuration);
  struct stat status {};
  ASSERT_EQ(::stat(scratch.Path("TarvokServer.pem").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string written = ReadFile(scratch.Path("TarvokServer.pem"));
  const AutoSSL_CTX second = CreateServerTLSContext(configuration);
  EXPECT_EQ(X509_cmp(Served(first), Served(second)), 0);
  EXPECT_EQ(ReadFile(scratch.Path("TarvokServer.pem")), written);
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(Served(second)), NID_commonName, name,
                            sizeof name);
  EXPECT_STREQ(name, "Tarvok Server");

  EXPECT_THAT(log.LinesWith("server certificate"), IsEmpty());

  WriteFile(scratch.Path("TarvokServer.pem"), "not a key");
  const AutoSSL_CTX third = CreateServerTLSContext(configuration);
  EXPECT_NE(X509_cmp(Served(first), Served(third)), 0);
  EXPECT_EQ(X509_cmp(Served(third), Served(CreateServerTLSContext(configuration))), 0);
  const std::vector<std::string> said = log.LinesWith("server certificate");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], StartsWith("critical: The server certificate " +
                                  scratch.Path("TarvokServer.pem") + " cannot be used ("));
  EXPECT_THAT(said[0], EndsWith("): a new \"Tarvok Server\" certificate takes its place"));
}

// A folder in the certificate's place can be neither read nor replaced: the certificate of each
// start is new, and the line says that it is not kept and why.
TEST_F(ServerTLSContextTest, ACertificateThatCannotBeKeptIsSaid) {
  configuration.AllowSSLMixedMode = true;
  configuration.GeneratedCertificateFile = scratch.Location("TarvokServer.pem");
  std::filesystem::create_directory(scratch.Path("TarvokServer.pem"));
  const AutoSSL_CTX first = CreateServerTLSContext(configuration);
  EXPECT_NE(X509_cmp(Served(first), Served(CreateServerTLSContext(configuration))), 0);
  const std::vector<std::string> kept = log.LinesWith("cannot be kept");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "critical: The server certificate " + scratch.Path("TarvokServer.pem") +
                         " cannot be kept (" + scratch.Path("TarvokServer.pem") +
                         ": Is a directory (errno 21)): the relay serves a new one at every start "
                         "until it can");
  EXPECT_EQ(log.LinesWith("cannot be used").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("TarvokServer.pem")));
}

}  // namespace

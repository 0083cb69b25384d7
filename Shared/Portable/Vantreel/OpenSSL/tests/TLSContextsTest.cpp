#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/ui.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class TLSContextsTest : public TestCertificateTest {
 protected:
  std::vector<std::string> DebugLines() { return log_.Messages(); }
  // Whether a TLS 1.2 client completes a handshake with a connection of the context, and how many
  // certificates the server sent.
  static bool Serves(SSL_CTX* context, int* chainLength = nullptr) {
    NonBlockingSocketPair sockets;
    const AutoSSL_CTX clientContext = ClientContext(TLS1_2_VERSION, TLS1_3_VERSION);
    const AutoSSL client(SSL_new(clientContext.Get()));
    SSL_set_fd(client.Get(), sockets.client);
    const AutoSSL server = NewSSL(context);
    SetSSLSocket(server.Get(), sockets.server);
    const bool done = Handshake(client.Get(), server.Get());
    if (chainLength != nullptr) {
      *chainLength = sk_X509_num(SSL_get_peer_cert_chain(client.Get()));
    }
    return done;
  }

  ScratchDirectory scratch_;
  LogManagerRecording log_{kDebugChannel};
};

// TLS 1.0 and 1.1 are refused whether or not TLS 1.2 is required; 1.2 and 1.3 are served.
TEST_F(TLSContextsTest, ServesTLS12And13AndRefusesOlderVersions) {
  const struct {
    int version;
    bool served;
  } cases[] = {{TLS1_VERSION, false},
               {TLS1_1_VERSION, false},
               {TLS1_2_VERSION, true},
               {TLS1_3_VERSION, true}};
  for (const bool requireTLS12 : {false, true}) {
    const AutoSSL_CTX context =
        CreateTLSContextFromCredentials(TestCertificateAndKey(), requireTLS12);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.version) + (requireTLS12 ? " required 1.2" : ""));
      NonBlockingSocketPair sockets;
      const AutoSSL_CTX clientContext = ClientContext(c.version, c.version);
      const AutoSSL client(SSL_new(clientContext.Get()));
      SSL_set_fd(client.Get(), sockets.client);
      const AutoSSL server = NewSSL(context.Get());
      SetSSLSocket(server.Get(), sockets.server);
      if (c.served) {
        EXPECT_TRUE(Handshake(client.Get(), server.Get()));
        EXPECT_EQ(SSL_version(server.Get()), c.version);
      } else {
        EXPECT_THROW(Handshake(client.Get(), server.Get()), SSL_accept_Failed);
      }
    }
  }
}

// One file holding key and certificate serves when the key file does not exist.
TEST_F(TLSContextsTest, ACombinedPEMFileServesWithoutAKeyFile) {
  WriteFile(scratch_.Path("combined.pem"), PrivateKeyPEM(Key()) + CertificatePEM(Certificate()));
  const AutoSSL_CTX context = CreateTLSContextFromKeyFile(scratch_.Location("combined.pem"),
                                                          scratch_.Location("missing.key"), false);
  EXPECT_TRUE(Serves(context.Get()));
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{
                              "Attempting to load certificate and private key file assuming PEM "
                              "encoding/formatting...",
                              "Certificate and Private Key load successful"}));
}

TEST_F(TLSContextsTest, DERFilesAreReadAfterThePEMAttemptFails) {
  WriteFile(scratch_.Path("server.der"), CertificateDER(Certificate()));
  WriteFile(scratch_.Path("server.key"), PrivateKeyDER(Key()));
  const AutoSSL_CTX context = CreateTLSContextFromKeyFile(scratch_.Location("server.der"),
                                                          scratch_.Location("server.key"), true);
  EXPECT_TRUE(Serves(context.Get()));
  EXPECT_EQ(DebugLines(),
            (std::vector<std::string>{
                "Attempting to load certificate and private key file assuming PEM "
                "encoding/formatting...",
                "Attempting to load certificate and private key file assuming ASN1 / DER "
                "encoding...",
                "Certificate and Private Key load successful"}));
}

TEST_F(TLSContextsTest, RefusesAKeyOfAnotherCertificateAndUnreadableFiles) {
  const AutoEVP_PKEY otherKey = GenerateRSAKey(2048);
  WriteFile(scratch_.Path("server.pem"), CertificatePEM(Certificate()));
  WriteFile(scratch_.Path("other.key"), PrivateKeyPEM(otherKey.Get()));
  WriteFile(scratch_.Path("garbage"), "not a certificate");
  EXPECT_THROW(CreateTLSContextFromKeyFile(scratch_.Location("server.pem"),
                                           scratch_.Location("other.key"), false),
               OpenSSLError);
  EXPECT_THROW(CreateTLSContextFromKeyFile(scratch_.Location("garbage"),
                                           scratch_.Location("garbage"), false),
               OpenSSLError);
  EXPECT_THROW(CreateTLSContextFromKeyFile(scratch_.Location("missing"),
                                           scratch_.Location("missing"), false),
               OpenSSLError);
  WriteFile(scratch_.Path("chain.pem"), CertificatePEM(Certificate()));
  EXPECT_THROW(
      CreateTLSContextFromCertificateFiles(scratch_.Location("chain.pem"), otherKey.Get(), false),
      OpenSSLError);
}

// The terminal prompt of OpenSSL's default pass-phrase reader replaced, while it lives, by one that
// answers kSecret and counts the times it was asked.
class AnsweringPassPhraseReader {
 public:
  static constexpr char kSecret[] = "secret";
  AnsweringPassPhraseReader() : method_(UI_create_method("answering")) {
    UI_method_set_reader(method_, [](UI* ui, UI_STRING* asked) noexcept {
      ++asks_;
      return UI_set_result(ui, asked, kSecret) == 0 ? 1 : 0;
    });
    previous_ = UI_get_default_method();
    UI_set_default_method(method_);
    asks_ = 0;
  }
  ~AnsweringPassPhraseReader() {
    UI_set_default_method(previous_);
    UI_destroy_method(method_);
  }
  AnsweringPassPhraseReader(const AnsweringPassPhraseReader&) = delete;
  AnsweringPassPhraseReader& operator=(const AnsweringPassPhraseReader&) = delete;
  static int Asks() { return asks_; }

 private:
  static inline int asks_ = 0;
  UI_METHOD* method_;
  const UI_METHOD* previous_ = nullptr;
};

std::string EncryptedKeyPEM(EVP_PKEY* key, bool traditional) {
  const AutoBIO memory(BIO_new(BIO_s_mem()));
  const auto* secret = reinterpret_cast<const unsigned char*>(AnsweringPassPhraseReader::kSecret);
  const int written = traditional
                          ? PEM_write_bio_PrivateKey_traditional(
                                memory.Get(), key, EVP_aes_256_cbc(), secret, 6, nullptr, nullptr)
                          : PEM_write_bio_PrivateKey(memory.Get(), key, EVP_aes_256_cbc(), secret,
                                                     6, nullptr, nullptr);
  EXPECT_EQ(written, 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.Get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// An encrypted key is an unreadable key: no pass phrase is asked for (a service has no one to
// answer, and at a console the prompt would hold the start), whether the key has a file of its own
// or shares the certificate's, in either PEM form.
TEST_F(TLSContextsTest, AnEncryptedKeyFailsWithoutAskingForItsPassPhrase) {
  const AnsweringPassPhraseReader reader;
  for (const bool traditional : {false, true}) {
    for (const bool combined : {false, true}) {
      SCOPED_TRACE(std::string(traditional ? "traditional" : "PKCS#8") +
                   (combined ? ", one file" : ", key file"));
      const std::string key = EncryptedKeyPEM(Key(), traditional);
      WriteFile(scratch_.Path("server.pem"),
                combined ? key + CertificatePEM(Certificate()) : CertificatePEM(Certificate()));
      WriteFile(scratch_.Path("server.key"), key);
      const FileLocation keyFile = scratch_.Location(combined ? "missing.key" : "server.key");
      EXPECT_THROW(CreateTLSContextFromKeyFile(scratch_.Location("server.pem"), keyFile, false),
                   OpenSSLError);
      EXPECT_EQ(AnsweringPassPhraseReader::Asks(), 0);
    }
  }
}

// The chain file's certificates after the first are sent as the server's chain.
TEST_F(TLSContextsTest, AChainFileSendsItsCACertificate) {
  const AutoX509 ca = CertificateForTest(Key(), "relay CA", 2);
  WriteFile(scratch_.Path("chain.pem"), CertificatePEM(Certificate()) + CertificatePEM(ca.Get()));
  const AutoSSL_CTX context =
      CreateTLSContextFromCertificateFiles(scratch_.Location("chain.pem"), Key(), false);
  int chainLength = 0;
  EXPECT_TRUE(Serves(context.Get(), &chainLength));
  EXPECT_EQ(chainLength, 2);
}

// The security level is never lowered: a certificate signed with SHA-1 by an issuer (libssl does
// not judge the signature of a self-signed one) is refused where it is set.
TEST_F(TLSContextsTest, ACertificateSignedWithSHA1IsRefused) {
  {
    CertificateAndKey strong;
    strong.certificate = CertificateForTest(Key(), "strong", 4);
    strong.key = DuplicatePrivateKey(Key());
    EXPECT_NO_THROW(CreateTLSContextFromCredentials(strong, false));
  }
  CertificateAndKey weak;
  weak.certificate = CertificateForTest(Key(), "weak", 3);
  const AutoX509_NAME issuer = NewX509Name();
  AddX509NameEntry(issuer.Get(), 13, "issuer");
  SetX509IssuerName(weak.certificate.Get(), issuer.Get());
  SignX509(weak.certificate.Get(), Key(), SHA1Digest());
  weak.key = DuplicatePrivateKey(Key());
  EXPECT_THROW(CreateTLSContextFromCredentials(weak, false), OpenSSLError);
}

// A context that asks for client certificates takes whatever the client sends, a certificate that
// no trusted CA issued included, and a client without one; one that does not ask gets none.
TEST_F(TLSContextsTest, AskingForClientCertificatesAcceptsAnyCertificate) {
  const AutoX509 stranger = CertificateForTest(Key(), "stranger", 9);
  for (const bool ask : {false, true}) {
    for (const bool present : {false, true}) {
      SCOPED_TRACE(std::string(ask ? "asking" : "not asking") +
                   (present ? ", client certificate" : ", none"));
      const AutoSSL_CTX context = CreateTLSContextFromCredentials(TestCertificateAndKey(), false);
      if (ask) {
        RequestAnyClientCertificate(context.Get());
      }
      NonBlockingSocketPair sockets;
      const AutoSSL_CTX clientContext = ClientContext(TLS1_2_VERSION, TLS1_3_VERSION);
      if (present) {
        ASSERT_EQ(SSL_CTX_use_certificate(clientContext.Get(), stranger.Get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(clientContext.Get(), Key()), 1);
      }
      const AutoSSL client(SSL_new(clientContext.Get()));
      SSL_set_fd(client.Get(), sockets.client);
      const AutoSSL server = NewSSL(context.Get());
      SetSSLSocket(server.Get(), sockets.server);
      ASSERT_TRUE(Handshake(client.Get(), server.Get()));
      // A TLS 1.3 client sends its certificate after the handshake: one read takes it.
      char byte = 0;
      SSL_write(client.Get(), "x", 1);
      MutableByteRange room(&byte, &byte + 1);
      for (int i = 0; i < 1000 && !room.IsFull(); ++i) {
        SSLRead(server.Get(), room);
      }
      const AutoX509 seen = SSLPeerCertificate(server.Get());
      EXPECT_EQ(static_cast<bool>(seen), ask && present);
    }
  }
}

TEST(TLSContextsWithoutStartupTest, RaisesBeforeOpenSSLStartup) {
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    checks.ExpectThrow<OpenSSLNotInitialized>(
        [] { CreateTLSContextFromCredentials(CertificateAndKey(), false); }, "credentials");
  });
}

}  // namespace

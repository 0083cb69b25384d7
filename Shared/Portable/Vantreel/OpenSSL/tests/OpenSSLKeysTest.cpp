#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The test key as PEM, encrypted under the password when one is given.
std::string KeyPEM(const char* password = nullptr) {
  BIO* memory = BIO_new(BIO_s_mem());
  const std::string secret = password != nullptr ? password : "";
  PEM_write_bio_PrivateKey(memory, TestCertificateAndKey().key.Get(),
                           password != nullptr ? EVP_aes_256_cbc() : nullptr,
                           reinterpret_cast<const unsigned char*>(secret.data()),
                           static_cast<int>(secret.size()), nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  return text;
}

AutoEVP_PKEY ReadKeyText(const std::string& text, UText<UTF8> password) {
  const SingleBIO memory(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return ReadPrivateKeyPEM(memory.Get(), password);
}

void ExpectSameKey(EVP_PKEY* key) {
  EXPECT_NO_THROW(CheckCertificateMatchesKey(TestCertificateAndKey().certificate.Get(), key));
}

using OpenSSLKeysTest = TestCertificateTest;

// An encrypted key is refused at once with the empty password every caller passes: the callback
// answers for the terminal, which is never asked.
TEST_F(OpenSSLKeysTest, OnlyUnencryptedKeysReadWithTheEmptyPassword) {
  ExpectSameKey(ReadKeyText(KeyPEM(), UText<UTF8>()).Get());

  const std::string encrypted = KeyPEM("secret");
  try {
    ReadKeyText(encrypted, UText<UTF8>());
    ADD_FAILURE() << "an encrypted key was read without its password";
  } catch (const ReadPrivateKeyFailed& failure) {
    EXPECT_EQ(dynamic_cast<const DisabledForFIPSReadFailed*>(&failure), nullptr);
  }
  ExpectSameKey(ReadKeyText(encrypted, "secret").Get());
  EXPECT_THROW(ReadKeyText("-----BEGIN CERTIFICATE-----\n", UText<UTF8>()), ReadPrivateKeyFailed);
}

TEST_F(OpenSSLKeysTest, OnlyAnUnsupportedDecoderOrProviderErrorInFIPSModeIsARefusal) {
  struct Case {
    const char* name;
    bool fipsMode;
    int library;
    int reason;
    bool refusal;
  };
  const Case cases[] = {
      {"DecoderUnsupported", true, ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED, true},
      {"ProviderUnsupported", true, ERR_LIB_PROV, ERR_R_UNSUPPORTED, true},
      {"OutsideFIPSMode", false, ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED, false},
      {"OtherReason", true, ERR_LIB_PROV, ERR_R_MALLOC_FAILURE, false},
      {"OtherLibrary", true, ERR_LIB_PEM, ERR_R_UNSUPPORTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Other tests on this thread may have left errors queued; the check reads the earliest one.
    ERR_clear_error();
    ERR_raise(c.library, c.reason);
    EXPECT_EQ(IsFIPSKeyRefusal(c.fipsMode, ERR_peek_error()), c.refusal);
    ERR_clear_error();
  }
}

TEST_F(OpenSSLKeysTest, DuplicateIsAnIndependentPrivateKey) {
  AutoEVP_PKEY copy = DuplicatePrivateKey(TestCertificateAndKey().key.Get());
  EXPECT_NE(copy.Get(), TestCertificateAndKey().key.Get());
  ExpectSameKey(copy.Get());
  EXPECT_FALSE(DuplicatePrivateKey(nullptr));

  EXPECT_TRUE(PublicKeyOfCertificate(TestCertificateAndKey().certificate.Get()));
  EXPECT_FALSE(PublicKeyOfCertificate(nullptr));
  EXPECT_THROW(CheckCertificateMatchesKey(TestCertificateAndKey().certificate.Get(),
                                          GenerateRSAKey(1024).Get()),
               CertificateDoesNotMatchPrivateKey);
}

TEST_F(OpenSSLKeysTest, ProtectedKeyFilesAreUnprotectedFirst) {
  const ScratchDirectory scratch;
  const std::string pem = KeyPEM();
  WriteFile(scratch.Path("plain.pem"), pem);
  const ByteVector blob = ProtectData(pem);
  WriteFile(scratch.Path("__EncryptedClientKey.pvk"), std::string(blob.begin(), blob.end()));

  ExpectSameKey(ReadPrivateKeyFile(scratch.Location("plain.pem"), false).Get());
  ExpectSameKey(ReadPrivateKeyFile(scratch.Location("__EncryptedClientKey.pvk"), true).Get());
  try {
    ReadPrivateKeyFile(scratch.Location("plain.pem"), true);
    ADD_FAILURE() << "a plain file unprotected";
  } catch (const Windows::Error& error) {
    EXPECT_EQ(error.Code(), 74u);
  }
  EXPECT_THROW(ReadPrivateKeyFile(scratch.Location("__EncryptedClientKey.pvk"), false),
               ReadPrivateKeyFailed);
}

}  // namespace

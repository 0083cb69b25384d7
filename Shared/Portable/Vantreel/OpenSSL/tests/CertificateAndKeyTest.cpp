/*
 * Tests how a certificate and its private key are made, read back as a pair and shared. The test
 * pair from TestCertificateAndKey is turned into PEM text by PEMOf, written to a scratch directory
 * or passed as bytes, and compared with what the readers return. Failures are told apart by
 * exception class, which shows the step the reader had reached. The last test follows the
 * ownership of a pair through copying, assignment and release.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Either argument may be null and is then left out. With both given the key comes first, which is
// the order the readers need.
std::string PEMOf(X509* certificate, EVP_PKEY* key) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (key != nullptr) {
    PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  if (certificate != nullptr) {
    PEM_write_bio_X509(memory, certificate);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free. The length
  // is passed because that memory has no closing zero.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  return text;
}

TEST(CertificateAndKeyTest, SelfSignedCertificateNamesItselfAndVerifies) {
  const CertificateAndKey& made = TestCertificateAndKey();
  X509* certificate = made.certificate.Get();

  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)),
            0);
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The count is asserted because entry 0 is read next, and the subject is to hold the common name
  // alone.
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const ASN1_STRING* commonName = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  EXPECT_EQ(ASN1_STRING_type(commonName), V_ASN1_UTF8STRING);
  EXPECT_EQ(SubjectCommonName(certificate), "relay");

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                           X509_get0_notAfter(certificate)),
            1);
  // The lifetime is 3650 days: 3650 * 86400 = 315360000 seconds. Widening days first keeps the
  // multiplication out of int range limits.
  EXPECT_EQ(std::int64_t{days} * 86400 + seconds, 315360000);

  EXPECT_TRUE(VerifyCertificateSignature(certificate, made.key.Get()));
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(made.key.Get()), 4096);
  EXPECT_GT(CertificateSerialNumber(certificate), 0);
  EXPECT_NO_THROW(CheckCertificateMatchesKey(certificate, made.key.Get()));
}

TEST(CertificateAndKeyTest, FileIsReadKeyFirst) {
  const CertificateAndKey& made = TestCertificateAndKey();
  const ScratchDirectory scratch;

  WriteFile(scratch.Path("pair.pem"), PEMOf(made.certificate.Get(), made.key.Get()));
  const CertificateAndKey read = ReadCertificateAndKeyFile(scratch.Location("pair.pem"));
  // X509_cmp compares content, since reading gives a new X509 object with another address.
  EXPECT_EQ(X509_cmp(read.certificate.Get(), made.certificate.Get()), 0);
  EXPECT_NO_THROW(CheckCertificateMatchesKey(read.certificate.Get(), read.key.Get()));

  // The key read passes over the certificate before it, so nothing is left for the certificate.
  WriteFile(scratch.Path("reversed.pem"),
            PEMOf(made.certificate.Get(), nullptr) + PEMOf(nullptr, made.key.Get()));
  EXPECT_THROW(ReadCertificateAndKeyFile(scratch.Location("reversed.pem")), PEMReadX509Failed);
  WriteFile(scratch.Path("certificate-only.pem"), PEMOf(made.certificate.Get(), nullptr));
  // The key is read first, so its absence is what gets reported, although a good certificate is
  // there.
  EXPECT_THROW(ReadCertificateAndKeyFile(scratch.Location("certificate-only.pem")),
               ReadPrivateKeyFailed);
  WriteFile(scratch.Path("key-only.pem"), PEMOf(nullptr, made.key.Get()));
  EXPECT_THROW(ReadCertificateAndKeyFile(scratch.Location("key-only.pem")), PEMReadX509Failed);
  // A missing file fails on opening, before any PEM is looked for, and so has a class of its own.
  EXPECT_THROW(ReadCertificateAndKeyFile(scratch.Location("missing.pem")), BIO_read_filenameFailed);

  // The bytes form takes the same steps.
  const CertificateAndKey fromBytes =
      ReadCertificateAndKeyPEM(PEMOf(made.certificate.Get(), made.key.Get()));
  EXPECT_EQ(X509_cmp(fromBytes.certificate.Get(), made.certificate.Get()), 0);
  EXPECT_NO_THROW(CheckCertificateMatchesKey(fromBytes.certificate.Get(), fromBytes.key.Get()));
  EXPECT_THROW(ReadCertificateAndKeyPEM(PEMOf(made.certificate.Get(), nullptr)),
               ReadPrivateKeyFailed);
  EXPECT_THROW(ReadCertificateAndKeyPEM(PEMOf(nullptr, made.key.Get())), PEMReadX509Failed);
  EXPECT_THROW(ReadCertificateAndKeyPEM(""), ReadPrivateKeyFailed);
}

// A copy of shared credentials holds the same certificate and key and keeps them alive after the
// original is gone.
TEST(CertificateAndKeyTest, SharedCredentialsAreCopiedByReference) {
  StartOpenSSLForTest();
  EVP_PKEY* const key = TestCertificateAndKey().key.Get();
  // The AutoEVP_PKEY built below takes over one reference. Without this extra one, releasing it
  // would take the key away from the test pair that later tests use.
  ASSERT_EQ(EVP_PKEY_up_ref(key), 1);
  auto original = std::make_unique<SharedCertificateAndKey>(CertificateAndKey{
      DuplicateX509(TestCertificateAndKey().certificate.Get()), AutoEVP_PKEY(key)});
  X509* const certificate = original->certificate.Get();
  SharedCertificateAndKey copy = *original;
  EXPECT_EQ(copy.certificate.Get(), certificate);
  EXPECT_EQ(copy.key.Get(), key);
  // From here the copy alone keeps the duplicated certificate alive.
  original.reset();
  EXPECT_EQ(X509_cmp(copy.certificate.Get(), TestCertificateAndKey().certificate.Get()), 0);
  // Going through a reference makes the next line a self-assignment. The copy must not drop its
  // last hold on the certificate before taking it again.
  const SharedCertificateAndKey& same = copy;
  copy = same;
  EXPECT_EQ(copy.certificate.Get(), certificate);
  SharedCertificateAndKey empty;
  // Assigning empty credentials must clear both members, not leave the earlier ones in place.
  copy = empty;
  EXPECT_FALSE(copy.certificate);
  EXPECT_FALSE(copy.key);
}

}  // namespace

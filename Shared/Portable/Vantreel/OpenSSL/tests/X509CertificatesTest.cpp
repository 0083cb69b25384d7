/*
 * Checks the certificate helpers against the fixture's certificate and key: comparing keys and
 * serials, verifying signatures, reading back DER and PEM, duplicating, and handling name entries.
 * Besides the plain results, the tests fix what happens on null, truncated or wrongly encoded
 * input, which is false or empty for some helpers and an exception for others.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

using X509CertificatesTest = TestCertificateTest;

TEST_F(X509CertificatesTest, SamePublicKeyLooksOnlyAtTheKey) {
  // Shares only the key with the fixture's certificate; the serial differs.
  const AutoX509 sameKey = CertificateForTest(Key(), "other name", 7);
  EXPECT_TRUE(SamePublicKey(Certificate(), sameKey.Get()));
  EXPECT_FALSE(SameSerialNumber(Certificate(), sameKey.Get()));
  EXPECT_EQ(CertificateSerialNumber(sameKey.Get()), 7);

  const AutoEVP_PKEY otherKey = GenerateRSAKey(1024);
  // The reverse: serial 7 as in sameKey, but another key, so the two comparisons cannot be
  // standing in for each other.
  const AutoX509 otherCertificate = CertificateForTest(otherKey.Get(), "relay", 7);
  EXPECT_FALSE(SamePublicKey(Certificate(), otherCertificate.Get()));
  EXPECT_TRUE(SameSerialNumber(sameKey.Get(), otherCertificate.Get()));
  EXPECT_FALSE(VerifyCertificateSignature(otherCertificate.Get(), Key()));
  // Null makes a comparison false, whereas reading the serial number of null throws.
  EXPECT_FALSE(SamePublicKey(Certificate(), nullptr));
  EXPECT_FALSE(SameSerialNumber(nullptr, Certificate()));
  EXPECT_THROW(CertificateSerialNumber(nullptr), SerialNumberFailed);
}

// Half of all random bit patterns would read as a negative serial.
TEST_F(X509CertificatesTest, SerialsFromRandomBitsArePositive) {
  // The results fit clearing the top bit and then replacing 0 by 1: 0x80000005 gives 5, while 0
  // and 0x80000000 both give 1.
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 0x7FFFFFFF}, {5, 5}, {0x80000005u, 5},
  };
  for (const auto& [bits, serial] : cases) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(PositiveSerialNumber(bits), serial);
  }
}

TEST_F(X509CertificatesTest, DERAndPEMFormsReadBack) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself, so it is freed with OPENSSL_free once
  // copied.
  const int length = i2d_X509(Certificate(), &der);
  ASSERT_GT(length, 0);
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  EXPECT_EQ(X509_cmp(X509FromDER(bytes).Get(), Certificate()), 0);
  EXPECT_THROW(X509FromDER(bytes.substr(0, bytes.size() / 2)), CreateX509Failed);

  const SingleBIO memory(BIO_new(BIO_s_mem()));
  WriteX509PEM(memory.Get(), Certificate());
  EXPECT_EQ(X509_cmp(ReadX509PEM(memory.Get()).Get(), Certificate()), 0);
  // The first read used up the only PEM block in the memory BIO.
  EXPECT_THROW(ReadX509PEM(memory.Get()), PEMReadX509Failed);

  const AutoX509 copy = DuplicateX509(Certificate());
  EXPECT_NE(copy.Get(), Certificate());
  EXPECT_EQ(X509_cmp(copy.Get(), Certificate()), 0);
  EXPECT_FALSE(DuplicateX509(nullptr));
}

TEST_F(X509CertificatesTest, NameEntriesAreUTF8Strings) {
  const AutoX509_NAME name = NewX509Name();
  AddX509NameEntry(name.Get(), NID_organizationName, "Caf\xC3\xA9");
  AddX509NameEntry(name.Get(), NID_commonName, "first");
  AddX509NameEntry(name.Get(), NID_commonName, "second");
  // Of two entries with one NID, the one added first is returned.
  EXPECT_EQ(X509NameEntryText(name.Get(), NID_commonName), "first");
  EXPECT_EQ(X509NameEntryText(name.Get(), NID_organizationName), "Caf\xC3\xA9");
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.Get(), 0))),
            V_ASN1_UTF8STRING);
  EXPECT_EQ(X509NameEntryText(name.Get(), NID_localityName), "");
  // The byte 0xFF does not occur in UTF-8, so the entry is refused.
  EXPECT_THROW(AddX509NameEntry(name.Get(), NID_commonName, "\xFF"), AddX509_NAME_Entry_Failed);

  EXPECT_EQ(SubjectOrganizationName(Certificate()), "");
  EXPECT_EQ(SubjectCommonName(nullptr), "");
}

}  // namespace

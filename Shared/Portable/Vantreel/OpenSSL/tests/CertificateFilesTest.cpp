/*
 * Tests writing a certificate as PEM text and reading it back from a file. Files holding a
 * certificate, a key or both are put in a scratch directory. The throwing reader and the yes-or-no
 * check are then tried on them and on a file that does not exist.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The string is built before the SingleBIO releases the memory that data points into.
std::string KeyPEM() {
  const SingleBIO memory(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(memory.Get(), TestCertificateAndKey().key.Get(), nullptr, nullptr, 0,
                           nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.Get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(CertificateFilesTest, OnlyAFileWithACertificateIsReadable) {
  X509* certificate = TestCertificateAndKey().certificate.Get();
  const ScratchDirectory scratch;
  const CopiedUString<UTF8> pem = CertificatePEMText(certificate);
  EXPECT_TRUE(pem.Text().View().starts_with("-----BEGIN CERTIFICATE-----\n"));
  WriteFile(scratch.Path("certificate.pem"), pem.Text().StdString());
  WriteFile(scratch.Path("key.pem"), KeyPEM());
  WriteFile(scratch.Path("key-then-certificate.pem"), KeyPEM() + pem.Text().StdString());

  EXPECT_EQ(X509_cmp(ReadCertificateFile(scratch.Location("certificate.pem")).Get(), certificate),
            0);
  // A PEM block of another kind before the certificate is skipped, so a combined file counts as
  // readable.
  EXPECT_TRUE(IsReadableCertificateFile(scratch.Location("key-then-certificate.pem")));
  // The check answers false for the same two files on which the reader below throws.
  EXPECT_FALSE(IsReadableCertificateFile(scratch.Location("key.pem")));
  EXPECT_FALSE(IsReadableCertificateFile(scratch.Location("missing.pem")));
  EXPECT_THROW(ReadCertificateFile(scratch.Location("key.pem")), PEMReadX509Failed);
  EXPECT_THROW(ReadCertificateFile(scratch.Location("missing.pem")), BIO_read_filenameFailed);
}

}  // namespace

#pragma once
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/FreshProcess.h"

// What the tests of the cryptography layer and of the folders above it share.

// Starts OpenSSL outside FIPS mode, once per test binary. Tests that use OpenSSL call it first
// (in SetUp): start-up is process-wide and cannot be undone, so tests of the state before it run
// in a process of their own (ExpectInFreshProcess).
inline void StartOpenSSLForTest() {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
}

// A self-signed certificate (common name "relay") with its RSA-4096 key, made once per test binary
// (the key takes seconds). Starts OpenSSL. Tests only read it; DuplicateX509 and
// DuplicatePrivateKey give copies to change.
inline const CertificateAndKey& TestCertificateAndKey() {
  StartOpenSSLForTest();
  static const CertificateAndKey made = CreateSelfSignedCertificate("relay");
  return made;
}

// The base of fixtures whose tests use the test certificate and its key.
class TestCertificateTest : public testing::Test {
 protected:
  void SetUp() override { TestCertificateAndKey(); }
  static X509* Certificate() { return TestCertificateAndKey().certificate.Get(); }
  static EVP_PKEY* Key() { return TestCertificateAndKey().key.Get(); }
};

// A certificate for the key, named and numbered as given (subject and issuer one commonName),
// valid from now for a day and signed with the key itself under sha256: a quick second certificate
// for a key that a test already has.
inline AutoX509 CertificateForTest(EVP_PKEY* key, UText<UTF8> commonName, std::int32_t serial) {
  AutoX509 certificate = NewX509();
  const AutoX509_NAME name = NewX509Name();
  AddX509NameEntry(name.Get(), 13, commonName);
  SetX509SubjectName(certificate.Get(), name.Get());
  SetX509IssuerName(certificate.Get(), name.Get());
  SetX509NotBefore(certificate.Get(), ASN1TimeNow().Get());
  SetX509NotAfter(certificate.Get(), ASN1TimeFromNowPlus(86400).Get());
  SetX509PublicKey(certificate.Get(), key);
  SetX509SerialNumber(certificate.Get(), ASN1IntegerFromInt(serial).Get());
  SignX509(certificate.Get(), key, SHA256Digest());
  return certificate;
}

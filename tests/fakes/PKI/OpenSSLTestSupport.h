#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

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

// Checks made in a child process, where gtest assertions do not reach the parent: each failed
// check is printed to standard error, and Exit ends the child with status 0 when none failed.
class ChildChecks {
 public:
  void Expect(bool condition, const std::string& what) {
    if (!condition) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      failed_ = true;
    }
  }
  // Runs `action`, which must raise an E; returns the exception's what() text ("" otherwise).
  template <class E, class Action>
  std::string ExpectThrow(Action action, const std::string& what) {
    try {
      action();
    } catch (const E& exception) {
      return exception.what();
    } catch (const std::exception& other) {
      Expect(false, what + ": raised " + typeid(other).name() + " (" + other.what() + ")");
      return "";
    }
    Expect(false, what + ": raised nothing");
    return "";
  }
  [[noreturn]] void Exit() {
    std::fflush(stderr);
    std::_Exit(failed_ ? 1 : 0);
  }

 private:
  bool failed_ = false;
};

// Runs `body(ChildChecks&)` in a new process started from this test binary (a death test of the
// "threadsafe" style, which runs this test alone from the start of a fresh process), and passes
// when every check there held; the failed checks show in the test's output.
#define EXPECT_IN_FRESH_PROCESS(body)               \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          ChildChecks checks;                       \
          (body)(checks);                           \
          checks.Exit();                            \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (false)

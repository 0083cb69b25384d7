/*
 * Checks how the revoked-computers CRL is read from disk. A good file gives its CRL and a missing
 * one an empty CRL, both silently, while an empty or damaged file gives an empty CRL and one debug
 * line. The input is a CRL signed here with the test certificate's key, and log output is caught
 * by a writer attached to the shared log manager, which has to be stopped before the lines are
 * read.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ReadComputersRevokedCRL.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A CRL of the test certificate's issuer with one revoked serial, DER-encoded.
std::string SignedCRL() {
  const CertificateAndKey& issuer = TestCertificateAndKey();
  const AutoX509_CRL crl(X509_CRL_new());
  X509_CRL_set_issuer_name(crl.Get(), X509_get_subject_name(issuer.certificate.Get()));
  // The time is copied, as are the serial number and date set below, so temporaries that end with
  // their statement are enough.
  X509_CRL_set1_lastUpdate(crl.Get(), ASN1TimeNow().Get());
  X509_REVOKED* revoked = X509_REVOKED_new();
  X509_REVOKED_set_serialNumber(revoked, ASN1IntegerFromInt(42).Get());
  X509_REVOKED_set_revocationDate(revoked, ASN1TimeNow().Get());
  // The CRL takes ownership of the entry, so it is not freed here.
  X509_CRL_add0_revoked(crl.Get(), revoked);
  // Signing comes last because the signature covers the issuer, the dates and the revoked list.
  X509_CRL_sign(crl.Get(), issuer.key.Get(), SHA256Digest());
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl.Get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  // The encoder allocated this buffer because der was null, so it is released with OpenSSL's own
  // function once copied.
  OPENSSL_free(der);
  return bytes;
}

// The number of revoked serials (0 for an empty CRL, which has no list).
int RevokedCount(const AutoX509_CRL& crl) {
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.Get());
  return revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
}

class ReadComputersRevokedCRLTest : public testing::Test {
 protected:
  void SetUp() override {
    StartOpenSSLForTest();
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(log_);
  }
  void TearDown() override {
    // Stopping first flushes pending lines while the writer is still attached. It must then be
    // removed, because the manager outlives the fixture that owns log_.
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(log_);
  }
  // The debug lines logged so far (the manager is stopped to flush them).
  std::vector<std::string> DebugLines() {
    LogManager::Instance().Stop();
    const std::vector<std::string> lines = log_.Lines();
    // Logging is started again so that later lines are recorded. Earlier ones stay in log_, so
    // callers compare counts rather than expect a fresh list.
    LogManager::Instance().Start();
    return lines;
  }

  ScratchDirectory scratch_;
  RecordingLogWriter log_{{kDebugChannel.StdString()}};
};

TEST_F(ReadComputersRevokedCRLTest, AGoodFileGivesItsCRLWithoutALine) {
  WriteFile(scratch_.Path("ComputersRevoked.crl"), SignedCRL());
  const AutoX509_CRL crl = ReadComputersRevokedCRL(scratch_.Location("ComputersRevoked.crl"));
  EXPECT_EQ(RevokedCount(crl), 1);
  // A missing file is an ordinary state: it gives an empty CRL, and the check below shows that
  // nothing is logged for it.
  EXPECT_EQ(RevokedCount(ReadComputersRevokedCRL(scratch_.Location("missing.crl"))), 0);
  EXPECT_TRUE(DebugLines().empty());
}

TEST_F(ReadComputersRevokedCRLTest, AnEmptyOrTruncatedFileGivesAnEmptyCRLAndOneLine) {
  const std::string crl = SignedCRL();
  // Cutting ten bytes off the end leaves an outer DER length that promises more data than there
  // is, so decoding fails.
  for (const std::string& bytes : {std::string(), crl.substr(0, crl.size() - 10)}) {
    SCOPED_TRACE(bytes.size());
    const std::size_t linesBefore = DebugLines().size();
    WriteFile(scratch_.Path("ComputersRevoked.crl"), bytes);
    const AutoX509_CRL read = ReadComputersRevokedCRL(scratch_.Location("ComputersRevoked.crl"));
    ASSERT_TRUE(read);
    EXPECT_EQ(RevokedCount(read), 0);
    const std::vector<std::string> lines = DebugLines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    // Just the end of the line is compared, as the text before the message is not under the test's
    // control.
    EXPECT_TRUE(lines.back().ends_with("|Failed to read the ComputersRevoked.crl."))
        << lines.back();
  }
}

}  // namespace

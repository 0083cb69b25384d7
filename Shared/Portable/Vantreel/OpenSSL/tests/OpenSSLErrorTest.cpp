#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// Queues one error of the library and returns the text that names it in a message.
std::string QueueError(int library, int reason) {
  ERR_raise(library, reason);
  const unsigned long code = ERR_peek_last_error();
  if (const char* text = ERR_reason_error_string(code)) {
    return text;
  }
  char unnamed[32];
  std::snprintf(unnamed, sizeof unnamed, "error:%08lX", code);
  return unnamed;
}

class OpenSSLErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    StartOpenSSLForTest();
    ERR_clear_error();
  }
};

TEST_F(OpenSSLErrorTest, MessageJoinsTheQueuedReasonsBeforeTheClassName) {
  EXPECT_STREQ(ReadPrivateKeyFailed().what(), "class ReadPrivateKeyFailed");

  const std::string a = QueueError(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const ReadPrivateKeyFailed one;
  EXPECT_EQ(std::string(one.what()), a + " (class ReadPrivateKeyFailed)");
  EXPECT_EQ(one.Reasons(), a);

  const std::string first = QueueError(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  const std::string second = QueueError(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
  const PKCS7SignatureVerifyFailed two;
  EXPECT_EQ(two.Message(), first + "; " + second + " (class PKCS7SignatureVerifyFailed)");
  EXPECT_EQ(ERR_peek_error(), 0u) << "the raise took the whole queue";
}

TEST_F(OpenSSLErrorTest, AnErrorWithoutReasonTextShowsItsCode) {
  const std::string unnamed = QueueError(ERR_LIB_USER, 0x1234);
  ASSERT_EQ(unnamed.rfind("error:", 0), 0u);
  EXPECT_EQ(unnamed.size(), 14u);
  EXPECT_EQ(std::string(OpenSSLError().what()), unnamed + " (class OpenSSLError)");
}

// The text is this failure's, whatever the handler does before it asks, and copies keep it.
TEST_F(OpenSSLErrorTest, TextIsTakenWhenRaisedAndCopiesKeepIt) {
  const std::string reason = QueueError(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  try {
    throw PEMReadX509Failed();
  } catch (const OpenSSLError& raised) {
    const PEMReadX509Failed copy = dynamic_cast<const PEMReadX509Failed&>(raised);
    QueueError(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    const std::string expected = reason + " (class PEMReadX509Failed)";
    EXPECT_EQ(std::string(raised.what()), expected);
    EXPECT_EQ(std::string(copy.what()), expected);
  }
  ERR_clear_error();
}

TEST_F(OpenSSLErrorTest, TheFIPSRefusalIsAKeyReadFailureOfItsOwnName) {
  try {
    throw DisabledForFIPSReadFailed();
  } catch (const ReadPrivateKeyFailed& failure) {
    EXPECT_STREQ(failure.what(), "class DisabledForFIPSReadFailed");
  }
  EXPECT_THROW(RequireOpenSSLSuccess(0), OpenSSLError);
  EXPECT_NO_THROW(RequireOpenSSLSuccess(1));
}

// Signature checks keep their latest rejection as a capture and raise it again later.
TEST_F(OpenSSLErrorTest, StartUpMakesSignatureFailuresCapturable) {
  const std::string reason = QueueError(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
  std::unique_ptr<CaughtException> kept;
  try {
    throw PKCS7SignatureVerifyFailed();
  } catch (const std::exception&) {
    kept = CaptureCurrentException();
  }
  EXPECT_THROW(kept->Rethrow(), PKCS7SignatureVerifyFailed);
  EXPECT_EQ(std::string(kept->what()), reason + " (class PKCS7SignatureVerifyFailed)");
}

}  // namespace

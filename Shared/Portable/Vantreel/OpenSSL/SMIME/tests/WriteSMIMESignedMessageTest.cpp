/*
 * Writes a detached PKCS#7 signature and its entity as a multipart/signed message and checks the
 * result as text, by reading it back and by making the output fail. The fixture signs the test
 * entity anew for each test, and the tests pass that signature to the writer with a set of
 * digests. The set affects only the micalg parameter here; it need not match the digest the
 * signature was made with.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <regex>
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

class WriteSMIMESignedMessageTest : public testing::Test {
 protected:
  const TestPKI& pki_ = TestPKI::Instance();
  // Declared after pki_ because members are initialized in declaration order and the signing uses
  // it.
  AutoPKCS7 signature_ = SignDetachedForTest(kTestEntity, {{pki_.Site(), EVP_sha256()}},
                                             {pki_.Registrar().certificate.Get()});
};

// Takes the quoted value that ends its header line, so the boundary has to be the last parameter.
// Without a match the test is marked as failed and the result is empty.
std::string BoundaryOf(const std::string& message) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(message, match, std::regex("boundary=\"([^\"]*)\"\r\n")));
  return match.size() > 1 ? match[1].str() : std::string();
}

// Given a null pointer, i2d_PKCS7 allocates the buffer itself, and the caller has to release it
// with OPENSSL_free once the bytes are copied.
std::string DER(PKCS7* signature) {
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(signature, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// Parents read the message byte for byte: every item of it is checked here.
TEST_F(WriteSMIMESignedMessageTest, WritesTheMessageByteForByte) {
  const std::string message =
      SignedMessageForTest(kTestEntity, signature_.Get(), HashAlgorithmSet(kSHA1NID, kSHA256NID));
  const std::string boundary = BoundaryOf(message);
  EXPECT_TRUE(std::regex_match(boundary, std::regex("----[0-9A-F]{32}"))) << boundary;
  const std::string head =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
      "micalg=\"SHA1,SHA256\"; boundary=\"" +
      boundary +
      "\"\r\n"
      "\r\n"
      "This is an S/MIME signed message\r\n"
      "\r\n--" +
      boundary + "\r\n" + kTestEntity + "\r\n--" + boundary +
      "\r\n"
      "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n"
      "\r\n";
  // This CRLF follows the LF that already ends the last Base64 line, so the two line-end styles
  // meet here.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Keeps the unsigned subtractions below from wrapping and ensures that some Base64 lies between
  // head and tail.
  ASSERT_GT(message.size(), head.size() + tail.size());
  EXPECT_EQ(message.substr(0, head.size()), head);
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);

  const std::string base64 =
      message.substr(head.size(), message.size() - head.size() - tail.size());
  std::string joined;
  std::size_t start = 0;
  while (start < base64.size()) {
    const std::size_t end = base64.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends in LF";
    const std::string line = base64.substr(start, end - start);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // Only the last line may be shorter. With 150 characters the lines hold 64, 64 and 22, or 153
    // bytes with their LFs; the last LF is at 152, so end + 1 equals the size and the short line
    // is allowed.
    if (end + 1 < base64.size()) {
      EXPECT_EQ(line.size(), 64u);
    } else {
      EXPECT_LE(line.size(), 64u);
    }
    joined += line;
    start = end + 1;
  }
  // The lines are joined without their LFs and have to decode to exactly the DER of the signature
  // passed in.
  const ByteVector decoded = Base64Decode(joined);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), DER(signature_.Get()));
}

TEST_F(WriteSMIMESignedMessageTest, MicalgNamesSHA1ThenSHA256Only) {
  struct Case {
    HashAlgorithmSet digests;
    const char* micalg;
  };
  // A digest other than SHA-1 and SHA-256 is left out without an error, so MD5 alone leaves an
  // empty value.
  const Case cases[] = {
      {HashAlgorithmSet(kSHA256NID), "micalg=\"SHA256\";"},
      {HashAlgorithmSet(kSHA1NID), "micalg=\"SHA1\";"},
      {HashAlgorithmSet(kSHA256NID, kSHA384NID), "micalg=\"SHA256\";"},
      {HashAlgorithmSet(kMD5NID), "micalg=\"\";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micalg);
    EXPECT_NE(SignedMessageForTest(kTestEntity, signature_.Get(), c.digests).find(c.micalg),
              std::string::npos);
  }
}

TEST_F(WriteSMIMESignedMessageTest, EveryMessageHasItsOwnBoundary) {
  const HashAlgorithmSet digests(kSHA256NID);
  // Both calls get the same entity, signature and digests, so the boundary cannot be derived from
  // them alone.
  EXPECT_NE(BoundaryOf(SignedMessageForTest(kTestEntity, signature_.Get(), digests)),
            BoundaryOf(SignedMessageForTest(kTestEntity, signature_.Get(), digests)));
}

TEST_F(WriteSMIMESignedMessageTest, ReadsBackWithItsContentAndAnAcceptedSigner) {
  const std::string message =
      SignedMessageForTest(kTestEntity, signature_.Get(), HashAlgorithmSet(kSHA1NID, kSHA256NID));
  SignatureVerificationState state;
  LineCollector content;
  AcceptEveryChainPolicy policy({pki_.Root().certificate.Get()});
  ReadSignedMessageForTest(message, state, policy.Revocations(), &content);
  // The entity's own header is part of the signed content and is delivered with it; line breaks
  // appear as LF in the collected text.
  EXPECT_EQ(content.text, "Content-Type: text/plain\n\nhello.");
  // Reading comes first, as it records the signers whose signatures verify. AuthorizeSigners then
  // judges them by the policy, and RequireAcceptedSignature throws unless one was accepted.
  state.AuthorizeSigners(policy);
  EXPECT_NO_THROW(state.RequireAcceptedSignature());
}

// The output's own failure passes unchanged, also from under libcrypto's Base64 stage.
TEST_F(WriteSMIMESignedMessageTest, TheOutputsFailurePassesUnchanged) {
  // With 0 no write fails, so this run only counts the writes of a whole message.
  FailingOutput counter(0);
  WriteSMIMESignedMessage(counter, kTestEntity, signature_.Get(), HashAlgorithmSet(kSHA256NID));
  // Without enough writes the loop below would check little or nothing and still pass.
  ASSERT_GT(counter.writes, 4);
  // Counts from 1 and fails each write in turn, so headers, entity, Base64 and closing boundary
  // are all interrupted once.
  for (int failAt = 1; failAt <= counter.writes; ++failAt) {
    SCOPED_TRACE(failAt);
    FailingOutput output(failAt);
    try {
      WriteSMIMESignedMessage(output, kTestEntity, signature_.Get(), HashAlgorithmSet(kSHA256NID));
      ADD_FAILURE() << "no failure";
    } catch (const FileIOError& failure) {
      // The code is compared too, so a failure wrapped again under another code would be noticed.
      EXPECT_EQ(failure.Code(), 28u);
    }
  }
}

}  // namespace

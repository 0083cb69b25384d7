#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"

namespace {

class SignatureVerificationStateTest : public testing::Test {
 protected:
  const TestPKI& pki_ = TestPKI::Instance();
  AcceptEveryChainPolicy policy_{{pki_.Root().certificate.Get()}};
  X509* registrar_ = pki_.Registrar().certificate.Get();
  X509* site_ = pki_.Site().certificate.Get();
};

// Flips a byte of the signer info's signature value, which then no longer verifies.
void DamageSignature(PKCS7_SIGNER_INFO* signerInfo) {
  ASN1_OCTET_STRING* value = signerInfo->enc_digest;
  value->data[value->length / 2] ^= 0x01;
}

// A signature that carries its content: not a detached signature, so it is dropped.
AutoPKCS7 AttachedSignature(const std::string& content, const CertificateAndKey& signer) {
  SingleBIO data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  return AutoPKCS7(
      PKCS7_sign(signer.certificate.Get(), signer.key.Get(), nullptr, data.Get(), PKCS7_BINARY));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The whole road of one message: what verification refuses is reported with its cause, and a
// message without a usable signature reads as NoVerifiedSignature.
TEST_F(SignatureVerificationStateTest, TheRoadOfOneMessage) {
  const AutoPKCS7 md5 =
      SignDetachedForTest(kTestEntity, {{pki_.Encryption(), EVP_md5()}}, {site_, registrar_});
  const std::string md5Message =
      Replace(SignedMessageForTest(kTestEntity, md5.Get(), HashAlgorithmSet(kMD5NID)),
              "micalg=\"\"", "micalg=\"md5\"");
  const AutoPKCS7 attached = AttachedSignature(kTestEntity, pki_.Site());
  const AutoPKCS7 sha1 =
      SignDetachedForTest(kTestEntity, {{pki_.Site(), EVP_sha1()}}, {registrar_});
  struct Case {
    const char* name;
    std::string message;
    const char* outcome;
  };
  const Case cases[] = {
      {"SignedBySite", SignedByForTest({{pki_.Site(), EVP_sha256()}}, {registrar_}), "accepted"},
      {"DigestNotAllowed", md5Message,
       "class NoAuthorizedSignature (Digest Algorithm \"md5\" not allowed or invalid)"},
      {"AttachedSignatureIsDropped",
       SignedMessageForTest(kTestEntity, attached.Get(), HashAlgorithmSet(kSHA256NID)),
       "class NoVerifiedSignature"},
      {"SignerDigestNotInMicalg",
       SignedMessageForTest(kTestEntity, sha1.Get(), HashAlgorithmSet(kSHA256NID)),
       "class NoVerifiedSignature"},
      {"SignedBytesChanged",
       Replace(SignedByForTest({{pki_.Site(), EVP_sha256()}}, {registrar_}), "hello", "hallo"),
       "class NoAuthorizedSignature (digest failure (class PKCS7SignatureVerifyFailed))"},
      {"UnknownSigner", SignedByForTest({{pki_.Stranger(), EVP_sha256()}}),
       "class NoAuthorizedSignature (class X509VerifyError<18>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutcomeForTest(c.message, policy_), c.outcome);
  }
}

TEST_F(SignatureVerificationStateTest, APlainMessageIsNotSignedAtItsBody) {
  SignatureVerificationState state;
  const std::string message = "Content-Type: text/plain\r\n\r\nhello";
  EXPECT_THROW(ReadSignedMessageForTest(message, state, policy_.Revocations()), NotASignedMessage);
  // Readers of signed content take it as content without a valid signature.
  EXPECT_THROW(ReadSignedMessageForTest(message, state, policy_.Revocations()),
               NoVerifiedSignature);
}

// One failing signer does not stop the others; its failure is kept, not thrown.
TEST_F(SignatureVerificationStateTest, OneGoodSignerIsEnough) {
  const AutoPKCS7 signature = SignDetachedForTest(
      kTestEntity, {{pki_.Site(), EVP_sha256()}, {pki_.Signer(), EVP_sha256()}}, {registrar_});
  DamageSignature(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature.Get()), 1));
  SignatureVerificationState state;
  EXPECT_EQ(OutcomeForTest(
                SignedMessageForTest(kTestEntity, signature.Get(), HashAlgorithmSet(kSHA256NID)),
                policy_, state),
            "accepted");
  ASSERT_EQ(state.VerifiedSigners().size(), 1u);
  EXPECT_EQ(X509_cmp(state.VerifiedSigners()[0].certificate, site_), 0);
  ASSERT_NE(state.Rejection(), nullptr);
  EXPECT_THROW(state.Rejection()->Rethrow(), PKCS7SignatureVerifyFailed);
}

// A CRL that a signature carries reaches the revocation store of the reading's policy, which then
// refuses the chain; a reading over another store neither sees it nor is refused by it.
TEST_F(SignatureVerificationStateTest, ACRLInTheSignatureRevokesItsSignerInItsReadingsStore) {
  const AutoPKCS7 withCRL =
      SignDetachedForTest(kTestEntity, {{pki_.RevokedSigner(), EVP_sha256()}}, {site_, registrar_},
                          {}, {pki_.SiteCRL()});
  EXPECT_EQ(OutcomeForTest(
                SignedMessageForTest(kTestEntity, withCRL.Get(), HashAlgorithmSet(kSHA256NID)),
                policy_),
            "class NoAuthorizedSignature (class CertificateRevoked)");
  EXPECT_EQ(policy_.Revocations().CRLCount(), 1u);

  const AutoPKCS7 withoutCRL = SignDetachedForTest(
      kTestEntity, {{pki_.RevokedSigner(), EVP_sha256()}}, {site_, registrar_});
  const std::string message =
      SignedMessageForTest(kTestEntity, withoutCRL.Get(), HashAlgorithmSet(kSHA256NID));
  EXPECT_EQ(OutcomeForTest(message, policy_),
            "class NoAuthorizedSignature (class CertificateRevoked)");
  AcceptEveryChainPolicy other({pki_.Root().certificate.Get()});
  EXPECT_EQ(OutcomeForTest(message, other), "accepted");
  EXPECT_TRUE(other.Revocations().IsEmpty());
}

// A masthead keeps a copy of its state for later reads: the copy must not lean on the original.
TEST_F(SignatureVerificationStateTest, ACopyOutlivesItsOriginal) {
  const AutoPKCS7 signature = SignDetachedForTest(
      kTestEntity, {{pki_.Site(), EVP_sha256()}, {pki_.Signer(), EVP_sha256()}}, {registrar_});
  DamageSignature(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature.Get()), 1));
  auto original = std::make_unique<SignatureVerificationState>();
  ASSERT_EQ(OutcomeForTest(
                SignedMessageForTest(kTestEntity, signature.Get(), HashAlgorithmSet(kSHA256NID)),
                policy_, *original),
            "accepted");
  ASSERT_NE(original->Rejection(), nullptr);
  SignatureVerificationState copy(*original);
  original.reset();

  EXPECT_EQ(copy.Rejection(), nullptr);
  ASSERT_EQ(copy.AcceptedChainCount(), 1u);
  EXPECT_EQ(sk_X509_num(copy.AcceptedChain(0)), 3);
  EXPECT_EQ(X509_cmp(sk_X509_value(copy.AcceptedChain(0), 0), site_), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(copy.AcceptedChain(0), 2), pki_.Root().certificate.Get()), 0);
  // The records point into the copy's own signatures, so the signers can be judged again.
  ASSERT_EQ(copy.VerifiedSigners().size(), 1u);
  EXPECT_EQ(copy.VerifiedSigners()[0].signerInfo,
            sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(copy.Signature(0)), 0));
  copy.AuthorizeSigners(policy_);
  EXPECT_NO_THROW(copy.RequireAcceptedSignature());
  EXPECT_EQ(copy.AcceptedChainCount(), 1u);
}

}  // namespace

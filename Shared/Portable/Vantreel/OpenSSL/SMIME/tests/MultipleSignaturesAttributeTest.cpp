/*
 * Builds messages with two signatures, the first of which names the second in a signed attribute,
 * and checks what happens when the named one is missing, altered or wrongly described. Helpers
 * encode the attribute and compute the digest that identifies a signer; MessageOfVariant combines
 * them and applies one variant's changes. The order there is strict: digest of the named signer,
 * attribute, new signature, and only then the removal. The decoder is also tested alone on
 * malformed input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/MultipleSignaturesAttribute.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SMIMEASN1.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

std::string TakeDER(unsigned char* der, int length) {
  // libcrypto's encoders return zero or a negative number on failure, which becomes an empty
  // string here.
  std::string bytes(reinterpret_cast<char*>(der),
                    static_cast<std::size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

void SetAlgorithm(X509_ALGOR* algorithm, int nid) {
  // V_ASN1_UNDEF leaves the algorithm's parameters out altogether instead of encoding a NULL.
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
}

// The DER of an attribute value naming a signer by its algorithms and the digest of its signed
// attributes.
std::string AttributeValueDER(int bodyHashNID, int signatureNID, int hashNID,
                              const std::string& hash) {
  // Built and encoded first, because its DER becomes the content of the outer value's
  // signAttrsHash octet string.
  PKCS7_SIGNED_ATTRS_HASH* inner = PKCS7_SIGNED_ATTRS_HASH_new();
  SetAlgorithm(inner->algID, hashNID);
  ASN1_OCTET_STRING_set(inner->hash, reinterpret_cast<const unsigned char*>(hash.data()),
                        static_cast<int>(hash.size()));
  unsigned char* der = nullptr;
  const std::string innerDER = TakeDER(der, i2d_PKCS7_SIGNED_ATTRS_HASH(inner, &der));
  PKCS7_SIGNED_ATTRS_HASH_free(inner);
  PKCS7_MULTIPLE_SIGNATURES* value = PKCS7_MULTIPLE_SIGNATURES_new();
  SetAlgorithm(value->bodyHashAlg, bodyHashNID);
  SetAlgorithm(value->signAlg, signatureNID);
  ASN1_OCTET_STRING_set(value->signAttrsHash,
                        reinterpret_cast<const unsigned char*>(innerDER.data()),
                        static_cast<int>(innerDER.size()));
  der = nullptr;
  const std::string result = TakeDER(der, i2d_PKCS7_MULTIPLE_SIGNATURES(value, &der));
  PKCS7_MULTIPLE_SIGNATURES_free(value);
  return result;
}

// The SHA-256 digest of the signer info's signed attributes as its signature covers them.
std::string SignedAttributesSHA256(PKCS7_SIGNER_INFO* signerInfo) {
  unsigned char* der = nullptr;
  const std::string encoded =
      TakeDER(der, ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signerInfo->auth_attr), &der,
                                 ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(encoded.data(), encoded.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// One way to disturb the message, with the result expected from it. The flags can be combined.
struct Variant {
  const char* name;
  int bodyHashNID;
  bool alterHash;
  bool removeNamedSigner;
  bool fourElements;
  const char* outcome;  // "accepted", or the end of the refusal's message
  // A failure kept but not reported (a refusal takes it out of the state).
  bool rejectionLeft;
};

// The test site signs the entity twice, with SHA-1 (V) and SHA-256 (S); V's multiple-signatures
// attribute names S (V is signed again after it was added); then the variant's change.
std::string MessageOfVariant(const Variant& variant) {
  const TestPKI& pki = TestPKI::Instance();
  // The order fixes the indexes used below: 0 is the SHA-1 signer that names, 1 the SHA-256 signer
  // that is named.
  AutoPKCS7 signature =
      SignDetachedForTest(kTestEntity, {{pki.Site(), EVP_sha1()}, {pki.Site(), EVP_sha256()}},
                          {pki.Registrar().certificate.Get()});
  STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(signature.Get());
  PKCS7_SIGNER_INFO* named = sk_PKCS7_SIGNER_INFO_value(signerInfos, 1);
  // Only the other signer changes after this, so the digest stays true for the named one unless
  // the variant alters it.
  std::string hash = SignedAttributesSHA256(named);
  if (variant.alterHash) {
    // One flipped bit is enough: the named signer is still in the message but no longer fits the
    // attribute.
    hash[0] ^= 0x01;
  }
  std::string value = AttributeValueDER(
      variant.bodyHashNID, OBJ_obj2nid(named->digest_enc_alg->algorithm), kSHA256NID, hash);
  if (variant.fourElements) {
    // Keeps the new length within one byte. The two added bytes make up for the two header bytes,
    // so the new content is as long as the old value: a value of 100 bytes has 98 of content, and
    // the length byte becomes 100.
    EXPECT_LT(value.size(), 126u);
    // Writes tag and length anew, keeps the old content and appends a NULL as fourth element. The
    // counts given to std::string keep the zero byte.
    value = std::string("\x30", 1) + static_cast<char>(value.size()) + value.substr(2) +
            std::string("\x05\x00", 2);
  }
  ASN1_STRING* sequence = ASN1_STRING_new();
  ASN1_STRING_set(sequence, value.data(), static_cast<int>(value.size()));
  PKCS7_SIGNER_INFO* naming = sk_PKCS7_SIGNER_INFO_value(signerInfos, 0);
  EXPECT_EQ(
      PKCS7_add_signed_attribute(naming, MultipleSignaturesObject(), V_ASN1_SEQUENCE, sequence), 1);
  // The attribute is among the signed bytes, so the signature made before it was added no longer
  // fits.
  EXPECT_EQ(PKCS7_SIGNER_INFO_sign(naming), 1);
  if (variant.removeNamedSigner) {
    // The delete hands back the element that the stack no longer owns, so it must be freed here.
    PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_delete(signerInfos, 1));
  }
  return SignedMessageForTest(kTestEntity, signature.Get(), HashAlgorithmSet(kSHA1NID, kSHA256NID));
}

// A signer names another signature of the message, so that it cannot be stripped unnoticed.
TEST(MultipleSignaturesAttributeTest, ASignerThatNamesAMissingSignatureFails) {
  const TestPKI& pki = TestPKI::Instance();
  // The altered variant is accepted because the named signer still stands by itself; the naming
  // signer's failure is merely kept. With MD5 as body hash the attribute is ignored, so even a
  // removed signer goes unnoticed. The four-element refusal ends in two parentheses because its
  // cause lies one level deeper.
  const Variant variants[] = {
      {"NamesAPresentSigner", kSHA256NID, false, false, false, "accepted", false},
      {"NamedSignerRemoved", kSHA256NID, false, true, false, "(class VerifyMultiSignaturesFailed)",
       false},
      {"NamedSignerAltered", kSHA256NID, true, false, false, "accepted", true},
      {"MD5BodyHashIsIgnored", kMD5NID, false, true, false, "accepted", false},
      {"FourElements", kSHA256NID, false, true, true,
       "(class DeserializePKCS7MultipleSignaturesAttributeFailed))", false},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Leaves the attribute as the only thing that can decide the outcome.
    AcceptEveryChainPolicy policy({pki.Root().certificate.Get()});
    SignatureVerificationState state;
    const std::string outcome = OutcomeForTest(MessageOfVariant(variant), policy, state);
    // Only the end is compared, so the expected text need not repeat the outer refusal classes.
    EXPECT_TRUE(outcome.ends_with(variant.outcome)) << outcome;
    EXPECT_EQ(state.Rejection() != nullptr, variant.rejectionLeft);
    if (variant.alterHash) {
      ASSERT_NE(state.Rejection(), nullptr);
      EXPECT_THROW(state.Rejection()->Rethrow(), VerifyMultiSignaturesFailed);
    }
  }
}

TEST(MultipleSignaturesAttributeTest, DecodingAcceptsOnlyTheExactForm) {
  TestPKI::Instance();
  const std::string hash(32, '\x5A');
  // The signature algorithm differs from the two digests, so a decoder that mixed it up with
  // either would be noticed.
  const std::string valid = AttributeValueDER(kSHA256NID, kSHA1NID, kSHA256NID, hash);
  const MultipleSignaturesAttribute decoded = DecodeMultipleSignaturesAttribute(valid);
  EXPECT_EQ(decoded.bodyHashNID, kSHA256NID);
  EXPECT_EQ(decoded.signatureNID, kSHA1NID);
  EXPECT_EQ(decoded.attributesHashNID, kSHA256NID);
  EXPECT_EQ(decoded.attributesHash, hash);

  // Each entry breaks one thing in the encoding. The explicit counts keep zero bytes that a plain
  // literal would lose.
  const std::string refused[] = {
      "",
      valid + std::string("\x00", 1),     // a byte after the SEQUENCE
      valid.substr(0, valid.size() - 1),  // cut short
      "\x31" + valid.substr(1),           // a SET
      std::string("\x30\x00", 2),         // no element
  };
  for (const std::string& der : refused) {
    EXPECT_THROW(DecodeMultipleSignaturesAttribute(der),
                 DeserializePKCS7MultipleSignaturesAttributeFailed);
  }
}

}  // namespace

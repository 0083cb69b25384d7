/*
 * Checks the claims that one signer of a message makes about another. CheckMultipleSignatures
 * walks the signer's signed attributes, decodes each multiple-signatures one through two nested
 * layers of DER, finds the signer info it names, then recomputes that signer's attribute digest
 * and compares it with the recorded one. Refusals leave as exceptions, so a normal return means
 * that no attribute was refuted, which is also the result for a signer that has none.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/MultipleSignaturesAttribute.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SMIMEASN1.h"
#include "Shared/Portable/Vantreel/OpenSSL/SignedAttributes.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"

namespace {

void FreeMultipleSignatures(PKCS7_MULTIPLE_SIGNATURES* value) noexcept {
  PKCS7_MULTIPLE_SIGNATURES_free(value);
}
void FreeSignedAttributesHash(PKCS7_SIGNED_ATTRS_HASH* value) noexcept {
  PKCS7_SIGNED_ATTRS_HASH_free(value);
}
using AutoMultipleSignatures = AutoOpenSSLObject<PKCS7_MULTIPLE_SIGNATURES, FreeMultipleSignatures>;
using AutoSignedAttributesHash =
    AutoOpenSSLObject<PKCS7_SIGNED_ATTRS_HASH, FreeSignedAttributesHash>;

// Decodes the whole of the bytes into the held value, which d2i fills in place (and frees when it
// fails); false for anything else, trailing bytes included.
template <class T, class Holder>
bool DecodeWhole(T* (*decode)(T**, const unsigned char**, long), Holder& value,
                 const unsigned char* der, long length) {
  const unsigned char* position = der;
  // The holder gives the object up during the call, because a failing d2i frees it and sets target
  // to null. Taking target back afterwards therefore never leaves the holder with a freed pointer.
  T* target = value.Detach();
  const bool decoded = decode(&target, &position, length) != nullptr;
  value.Reset(target);
  // The decoder stops after one element: if that takes 40 of 42 bytes, position is der + 40 and
  // the result is false although decoding succeeded.
  return decoded && position == der + length;
}

[[noreturn]] void DeserializeFailed() { throw DeserializePKCS7MultipleSignaturesAttributeFailed(); }

int AlgorithmNID(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return OBJ_obj2nid(object);
}

// The last certificate of the signature that the signer info names, or null.
X509* LastMatchingCertificate(const stack_st_X509* certificates, PKCS7_SIGNER_INFO* signerInfo) {
  X509* match = nullptr;
  for (int index = 0; index < sk_X509_num(certificates); ++index) {
    if (SignerInfoMatchesCertificate(signerInfo, sk_X509_value(certificates, index))) {
      // No early return: a later match replaces an earlier one, and both signers in
      // FindNamedSigner are resolved by this same rule.
      match = sk_X509_value(certificates, index);
    }
  }
  return match;
}

// The digest of the signer's signed attributes without its multiple-signatures attributes, as the
// SET OF that signatures cover; an empty value when libcrypto has no such digest.
OpenSSLHashValue SignedAttributesDigest(PKCS7_SIGNER_INFO* signerInfo, int digestNID) {
  const EVP_MD* digest = DigestForNID(digestNID);
  if (digest == nullptr) {
    return OpenSSLHashValue();
  }
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signerInfo);
  AutoX509_ATTRIBUTEStack kept = NewX509AttributeStack();
  // A signer without signed attributes gives a null stack, whose count is -1, so the loop does not
  // run.
  for (int index = 0; index < sk_X509_ATTRIBUTE_num(attributes); ++index) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, index);
    // Leaving these out lets two signers name each other. Were they included, each digest would
    // depend on an attribute holding the other digest, and neither could be computed first.
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != MultipleSignaturesObject()) {
      PushX509Attribute(kept.Get(), DuplicateX509Attribute(attribute));
    }
  }
  return HashBytes(digest, EncodeSignedAttributes(kept.Get()));
}

// The signer info that the attribute names, or null.
PKCS7_SIGNER_INFO* FindNamedSigner(PKCS7* signature, PKCS7_SIGNER_INFO* signer,
                                   const MultipleSignaturesAttribute& attribute) {
  const stack_st_X509* certificates = signature->d.sign->cert;
  X509* signerCertificate = LastMatchingCertificate(certificates, signer);
  if (signerCertificate == nullptr) {
    return nullptr;
  }
  const STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(signature);
  for (int index = 0; index < sk_PKCS7_SIGNER_INFO_num(signerInfos); ++index) {
    PKCS7_SIGNER_INFO* candidate = sk_PKCS7_SIGNER_INFO_value(signerInfos, index);
    X509* candidateCertificate = LastMatchingCertificate(certificates, candidate);
    // The null test must stay first, since the subject of the candidate's certificate is read
    // next. The algorithms tell apart several signer infos with the same subject, such as a SHA-1
    // and a SHA-256 signature by one publisher.
    if (candidateCertificate != nullptr &&
        CompareX509NamesWithEquivalents(X509_get_subject_name(signerCertificate),
                                        X509_get_subject_name(candidateCertificate)) == 0 &&
        AlgorithmNID(candidate->digest_alg) == attribute.bodyHashNID &&
        AlgorithmNID(candidate->digest_enc_alg) == attribute.signatureNID) {
      return candidate;
    }
  }
  return nullptr;
}

}  // namespace

MultipleSignaturesAttribute DecodeMultipleSignaturesAttribute(UText<UTF8> der) {
  // d2i takes its length as a long, so a larger size would change value in the cast below.
  if (der.Length() > static_cast<std::size_t>(LONG_MAX)) {
    DeserializeFailed();
  }
  AutoMultipleSignatures value = RequireObject<NewPKCS7MultipleSignaturesAttributeFailed>(
      AutoMultipleSignatures(PKCS7_MULTIPLE_SIGNATURES_new()));
  if (!DecodeWhole(d2i_PKCS7_MULTIPLE_SIGNATURES, value,
                   reinterpret_cast<const unsigned char*>(der.begin()),
                   static_cast<long>(der.Length()))) {
    DeserializeFailed();
  }
  AutoSignedAttributesHash hash = RequireObject<NewPKCS7MultipleSignaturesAttributeFailed>(
      AutoSignedAttributesHash(PKCS7_SIGNED_ATTRS_HASH_new()));
  // The octet string's content is itself DER, so it goes through a second decoding with its own
  // check for trailing bytes.
  const ASN1_OCTET_STRING* content = value.Get()->signAttrsHash;
  if (!DecodeWhole(d2i_PKCS7_SIGNED_ATTRS_HASH, hash, ASN1_STRING_get0_data(content),
                   ASN1_STRING_length(content))) {
    DeserializeFailed();
  }
  const char* hashBytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(hash.Get()->hash));
  // The hash is copied by pointer and length, since digest bytes may include zeros. The copy also
  // lets the result outlive both decoded structures, which are freed on return.
  return {AlgorithmNID(value.Get()->bodyHashAlg), AlgorithmNID(value.Get()->signAlg),
          AlgorithmNID(hash.Get()->algID),
          std::string(hashBytes, hashBytes + ASN1_STRING_length(hash.Get()->hash))};
}

void CheckMultipleSignatures(PKCS7* signature, PKCS7_SIGNER_INFO* signer) {
  const int attributeNID = MultipleSignaturesObject();
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signer);
  for (int index = 0; index < sk_X509_ATTRIBUTE_num(attributes); ++index) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, index);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != attributeNID) {
      continue;
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // The value is null when the attribute has no values at all; the type must be known before the
    // union member below is read.
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
      DeserializeFailed();
    }
    // For this type libcrypto keeps the whole encoding, tag and length included, so the bytes can
    // go to the decoder as they are.
    const ASN1_STRING* sequence = value->value.sequence;
    const char* der = reinterpret_cast<const char*>(ASN1_STRING_get0_data(sequence));
    const MultipleSignaturesAttribute decoded =
        DecodeMultipleSignaturesAttribute(UText<UTF8>(der, der + ASN1_STRING_length(sequence)));
    // This comes after decoding, so a malformed attribute is refused even if its body hash would
    // have made it ignored.
    if (decoded.bodyHashNID != kSHA1NID && decoded.bodyHashNID != kSHA256NID) {
      continue;
    }
    PKCS7_SIGNER_INFO* named = FindNamedSigner(signature, signer, decoded);
    if (named == nullptr) {
      throw VerifyMultiSignaturesFailed();
    }
    const OpenSSLHashValue digest = SignedAttributesDigest(named, decoded.attributesHashNID);
    // The empty case is tested by itself, since an unsupported digest algorithm yields no bytes
    // and could otherwise equal an attribute hash of length zero.
    if (digest.IsEmpty() || digest.Bytes() != UText<UTF8>(decoded.attributesHash)) {
      throw VerifyMultiSignaturesFailed();
    }
  }
}

#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The multiple-signatures attribute (id-smime-aa-multipleSignatures, MultipleSignaturesObject): a
// signed attribute by which one signer of a message names another signature of it, so that the
// other cannot be stripped or altered unnoticed. Requires OpenSSL start-up. Threads: any thread;
// the structures are the caller's.

// An attribute value as the check reads it: the NIDs of its three algorithms (0 for one libcrypto
// does not know) and the digest of the named signer's signed attributes.
struct MultipleSignaturesAttribute {
  std::int32_t bodyHashNID;
  std::int32_t signatureNID;
  std::int32_t attributesHashNID;
  std::string attributesHash;
};

// Decodes the DER of a value: a SEQUENCE of exactly bodyHashAlg and signAlg (AlgorithmIdentifier)
// and signAttrsHash, an OCTET STRING whose content is the DER of a SEQUENCE of an
// AlgorithmIdentifier and an OCTET STRING. A wrong tag or length, an element more or less, or a
// byte after either SEQUENCE raises DeserializePKCS7MultipleSignaturesAttributeFailed;
// NewPKCS7MultipleSignaturesAttributeFailed when libcrypto cannot allocate the value.
MultipleSignaturesAttribute DecodeMultipleSignaturesAttribute(UText<UTF8> der);

// The check of one verified signer of a signature: each of its multiple-signatures attributes, in
// attribute order, is decoded (its first value must be a SEQUENCE); one whose body hash is neither
// SHA-1 nor SHA-256 is ignored. Otherwise the named signer is the first signer info S of the
// signature for which a certificate of the signature matches the signer and one matches S (the
// last match of each), the two subjects compare equal (CompareX509NamesWithEquivalents), and S's
// digest and signature algorithms are those of the attribute. S's signed attributes without its
// multiple-signatures attributes, DER-encoded as a SET OF, must digest to the attribute's hash;
// no S or another digest raises VerifyMultiSignaturesFailed.
void CheckMultipleSignatures(PKCS7* signature, PKCS7_SIGNER_INFO* signer);

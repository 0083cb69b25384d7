#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One wrapper per PKCS#7 call of the signed-content, encrypted-file and mailbox code: each raises
// the class named in its line (Errors.h) when libcrypto reports failure, and nothing is retried.
// Callers have started OpenSSL (OpenSSLStartup.h). Threads: any thread; the objects are the
// caller's.

inline constexpr std::int32_t kPKCS7DataType = 21;
inline constexpr std::int32_t kPKCS7SignedType = 22;
inline constexpr std::int32_t kPKCS7EnvelopedType = 23;

// An empty structure (CreatePKCS7Failed).
AutoPKCS7 NewPKCS7();
// An independent copy (DuplicatePKCS7Failed).
AutoPKCS7 DuplicatePKCS7(PKCS7* structure);
// Makes the structure one of the type (PKCS7SetTypeFailed).
void SetPKCS7Type(PKCS7* structure, std::int32_t type);
// The content cipher of an enveloped structure (PKCS7SetCipherFailed).
void SetPKCS7Cipher(PKCS7* structure, const EVP_CIPHER* cipher);
// New inner content of the type (PKCS7ContentNewFailed).
void NewPKCS7Content(PKCS7* structure, std::int32_t type);
// Adds the certificate to the signed structure's certificates (PKCS7AddCertificateFailed).
void AddPKCS7Certificate(PKCS7* structure, X509* certificate);
// Adds a recipient of an enveloped structure; the recipient info belongs to the structure
// (PKCS7AddRecipientFailed).
PKCS7_RECIP_INFO* AddPKCS7Recipient(PKCS7* structure, X509* certificate);
// Adds the signer info. On success it passes to the structure and the holder is left empty; on
// failure (PKCS7AddSignerFailed) the holder keeps it and frees it.
void AddPKCS7Signer(PKCS7* structure, AutoPKCS7_SIGNER_INFO& signerInfo);
// Marks the signature detached (the content travels beside it) or not.
void SetPKCS7Detached(PKCS7* structure, bool detached);
// The signed-data part of a signed structure (borrowed); WrongPKCS7Type for another type or none.
PKCS7_SIGNED* SignedContentOf(PKCS7* structure);
// The BIO chain that content is written into to sign or encrypt it, ending in `output` (an empty
// holder lets libcrypto choose). On success the chain owns the output BIO and `output` is left
// empty; on failure (PKCS7DataInitFailed) `output` keeps it.
AutoBIO PKCS7DataInit(PKCS7* structure, AutoBIO& output);
// The BIO chain that reads the content (digested, or decrypted with the key of the recipient's
// certificate) from `input` (an empty holder: the content inside the structure). Ownership of
// `input` as for PKCS7DataInit (PKCS7DataDecodeFailed).
AutoBIO PKCS7DataDecode(PKCS7* structure, EVP_PKEY* key, AutoBIO& input, X509* certificate);
// Checks one signer's signature over the content read through the decode chain
// (PKCS7SignatureVerifyFailed).
void VerifyPKCS7Signature(BIO* chain, PKCS7* structure, PKCS7_SIGNER_INFO* signerInfo,
                          X509* certificate);
// The structure DER-encoded into the BIO (WritePKCS7Failed).
void WritePKCS7DER(BIO* bio, PKCS7* structure);
// A signer info for the certificate, its private key and the digest: CreatePKCS7_SIGNER_INFOFailed,
// CertificateDoesNotMatchPrivateKey, SetSignerInfoFailed.
AutoPKCS7_SIGNER_INFO NewSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
// A signer info around a signature made elsewhere, for which no private key is at hand: the
// certificate's issuer and serial, the digest, the signature algorithm of the certificate's public
// key, copies of the signed attributes in the stack's order (EncodeSignedAttributes puts the stack
// into the DER order that a verifier encodes) and the signature bytes as its encrypted digest.
// CreatePKCS7_SIGNER_INFOFailed, SetSignerInfoFailed (also for a certificate without a usable
// public key), PKCS7SetSignedAttributesFailed, ASN1OctetStringSetFailed.
AutoPKCS7_SIGNER_INFO SignerInfoForSignature(X509* certificate, const EVP_MD* digest,
                                             stack_st_X509_ATTRIBUTE* signedAttributes,
                                             UText<UTF8> signature);
// Whether the signer info names the certificate: its issuer and serial both present and equal to
// the certificate's.
bool SignerInfoMatchesCertificate(PKCS7_SIGNER_INFO* signerInfo, X509* certificate);

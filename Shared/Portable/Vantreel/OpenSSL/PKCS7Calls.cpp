/*
 * Wraps libcrypto's PKCS#7 calls and, where a result tells of failure, turns it into a typed
 * exception. Callers must keep libcrypto's order: the type is set before content, certificates,
 * signers or recipients are added, since those calls go by the type. A decode chain must be read
 * to its end before a signature is checked, because the digest is taken from that chain. Where
 * libcrypto takes over an object, its holder lets go only after the call has succeeded.
 */
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"

AutoPKCS7 NewPKCS7() { return RequireObject<CreatePKCS7Failed>(AutoPKCS7(PKCS7_new())); }

AutoPKCS7 DuplicatePKCS7(PKCS7* structure) {
  return RequireObject<DuplicatePKCS7Failed>(AutoPKCS7(PKCS7_dup(structure)));
}

void SetPKCS7Type(PKCS7* structure, std::int32_t type) {
  RequirePositive<PKCS7SetTypeFailed>(PKCS7_set_type(structure, type));
}

void SetPKCS7Cipher(PKCS7* structure, const EVP_CIPHER* cipher) {
  RequirePositive<PKCS7SetCipherFailed>(PKCS7_set_cipher(structure, cipher));
}

void NewPKCS7Content(PKCS7* structure, std::int32_t type) {
  RequirePositive<PKCS7ContentNewFailed>(PKCS7_content_new(structure, type));
}

void AddPKCS7Certificate(PKCS7* structure, X509* certificate) {
  RequirePositive<PKCS7AddCertificateFailed>(PKCS7_add_certificate(structure, certificate));
}

PKCS7_RECIP_INFO* AddPKCS7Recipient(PKCS7* structure, X509* certificate) {
  // Tested by hand rather than put in an owning holder: the structure already owns the recipient
  // info, and a holder would free it a second time.
  PKCS7_RECIP_INFO* recipient = PKCS7_add_recipient(structure, certificate);
  if (recipient == nullptr) {
    throw PKCS7AddRecipientFailed();
  }
  return recipient;
}

void AddPKCS7Signer(PKCS7* structure, AutoPKCS7_SIGNER_INFO& signerInfo) {
  RequirePositive<PKCS7AddSignerFailed>(PKCS7_add_signer(structure, signerInfo.Get()));
  // Letting go before the call would leak the signer info when the add throws; not letting go at
  // all would free it twice.
  signerInfo.Detach();
}

void SetPKCS7Detached(PKCS7* structure, bool detached) {
  // For this operation PKCS7_ctrl returns the new flag, so 0 is the normal answer to false and
  // RequirePositive would not fit. Setting the flag also frees inner content of the data type that
  // the structure already holds.
  PKCS7_ctrl(structure, PKCS7_OP_SET_DETACHED_SIGNATURE, detached ? 1 : 0, nullptr);
}

PKCS7_SIGNED* SignedContentOf(PKCS7* structure) {
  // The type is tested before d.sign because d is a union: for another type the same pointer leads
  // to a different struct.
  if (structure == nullptr || OBJ_obj2nid(structure->type) != NID_pkcs7_signed ||
      structure->d.sign == nullptr) {
    throw WrongPKCS7Type();
  }
  return structure->d.sign;
}

AutoBIO PKCS7DataInit(PKCS7* structure, AutoBIO& output) {
  AutoBIO chain =
      RequireObject<PKCS7DataInitFailed>(AutoBIO(PKCS7_dataInit(structure, output.Get())));
  // The output BIO is now the tail of the chain, so freeing the chain frees it too.
  output.Detach();
  return chain;
}

AutoBIO PKCS7DataDecode(PKCS7* structure, EVP_PKEY* key, AutoBIO& input, X509* certificate) {
  AutoBIO chain = RequireObject<PKCS7DataDecodeFailed>(
      AutoBIO(PKCS7_dataDecode(structure, key, input.Get(), certificate)));
  input.Detach();
  return chain;
}

void VerifyPKCS7Signature(BIO* chain, PKCS7* structure, PKCS7_SIGNER_INFO* signerInfo,
                          X509* certificate) {
  RequirePositive<PKCS7SignatureVerifyFailed>(
      PKCS7_signatureVerify(chain, structure, signerInfo, certificate));
}

void WritePKCS7DER(BIO* bio, PKCS7* structure) {
  RequirePositive<WritePKCS7Failed>(i2d_PKCS7_bio(bio, structure));
}

AutoPKCS7_SIGNER_INFO NewSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  AutoPKCS7_SIGNER_INFO signerInfo =
      RequireObject<CreatePKCS7_SIGNER_INFOFailed>(AutoPKCS7_SIGNER_INFO(PKCS7_SIGNER_INFO_new()));
  // PKCS7_SIGNER_INFO_set does not compare the two, so a mismatched pair would otherwise show up
  // only when the signature fails to verify.
  CheckCertificateMatchesKey(certificate, key);
  RequirePositive<SetSignerInfoFailed>(
      PKCS7_SIGNER_INFO_set(signerInfo.Get(), certificate, key, digest));
  return signerInfo;
}

AutoPKCS7_SIGNER_INFO SignerInfoForSignature(X509* certificate, const EVP_MD* digest,
                                             stack_st_X509_ATTRIBUTE* signedAttributes,
                                             UText<UTF8> signature) {
  AutoPKCS7_SIGNER_INFO signerInfo =
      RequireObject<CreatePKCS7_SIGNER_INFOFailed>(AutoPKCS7_SIGNER_INFO(PKCS7_SIGNER_INFO_new()));
  // PKCS7_SIGNER_INFO_set uses the key to choose the signature algorithm and signs nothing, so the
  // public half is enough here.
  EVP_PKEY* const publicKey = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  if (publicKey == nullptr) {
    throw SetSignerInfoFailed();
  }
  RequirePositive<SetSignerInfoFailed>(
      PKCS7_SIGNER_INFO_set(signerInfo.Get(), certificate, publicKey, digest));
  RequirePositive<PKCS7SetSignedAttributesFailed>(
      PKCS7_set_signed_attributes(signerInfo.Get(), signedAttributes));
  // ASN1_OCTET_STRING_set takes an int, and a negative length makes it measure the data with
  // strlen; a length of 4294967295 cast to int would arrive as -1.
  if (signature.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw ASN1OctetStringSetFailed();
  }
  RequirePositive<ASN1OctetStringSetFailed>(ASN1_OCTET_STRING_set(
      signerInfo.Get()->enc_digest, reinterpret_cast<const unsigned char*>(signature.begin()),
      static_cast<int>(signature.Length())));
  return signerInfo;
}

bool SignerInfoMatchesCertificate(PKCS7_SIGNER_INFO* signerInfo, X509* certificate) {
  const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial =
      signerInfo != nullptr ? signerInfo->issuer_and_serial : nullptr;
  // A serial is unique only within one issuer, so both must agree; the null tests come first
  // because the comparisons dereference their arguments.
  return issuerAndSerial != nullptr && issuerAndSerial->issuer != nullptr &&
         issuerAndSerial->serial != nullptr && certificate != nullptr &&
         ASN1_INTEGER_cmp(issuerAndSerial->serial, X509_get0_serialNumber(certificate)) == 0 &&
         X509_NAME_cmp(issuerAndSerial->issuer, X509_get_issuer_name(certificate)) == 0;
}

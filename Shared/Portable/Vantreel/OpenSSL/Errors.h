#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

class CaughtException;

// Failures of the cryptography layer.

// The failure of a checked libcrypto or libssl call. Constructing it takes every error queued on
// the calling thread (oldest first, emptying the queue), so the text names this failure whatever
// the handler does before it asks: the reasons joined by "; ", then " (", the class's own message
// (its class name, "class ReadPrivateKeyFailed") and ")"; with an empty queue the class's message
// alone. An error without a reason text reads "error:" and its code in 8 hexadecimal digits. The
// text is fixed at construction and copies carry it. Not an expected failure: none of the family
// is a NonDumpableException. Raised plain where a call has no class of its own.
class OpenSSLError : public DebuggableException {
 public:
  OpenSSLError() : OpenSSLError(typeid(OpenSSLError)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  UText<UTF8> Message() const override { return UText<UTF8>(message_); }
  // The queued reasons alone, joined by "; " (empty when the queue was).
  UText<UTF8> Reasons() const noexcept { return UText<UTF8>(reasons_); }

 protected:
  // Takes the queue; `type` is the class being raised, whose name the message carries.
  explicit OpenSSLError(const std::type_info& type);

 private:
  std::string reasons_;
  std::string message_;
};

// Raises a plain OpenSSLError when the result of a libcrypto call is 0.
void RequireOpenSSLSuccess(int result);

// One class per failing call, each raised right after that call reports failure. The second column
// is the base: every class derives from OpenSSLError, except the key read that FIPS mode refuses.
#define VYD_OPENSSL_CALL_FAILURES(X)                                                             \
  /* Start-up: the FIPS mode cannot be entered or left, or differs from a completed start-up. */ \
  X(VYD_FIPS_mode_set_Failed, OpenSSLError)                                                      \
  /* Keys: EVP_PKEY_new; EVP_RSA_gen; encoding or decoding a key copy; PEM key reading; */       \
  /* FIPS mode refused the key's format; X509_check_private_key. */                              \
  X(CreateEmptyPublicKeyFailed, OpenSSLError)                                                    \
  X(CreatePrivateKeyFailed, OpenSSLError)                                                        \
  X(DuplicatePrivateKey_Failed, OpenSSLError)                                                    \
  X(ReadPrivateKeyFailed, OpenSSLError)                                                          \
  X(DisabledForFIPSReadFailed, ReadPrivateKeyFailed)                                             \
  X(CertificateDoesNotMatchPrivateKey, OpenSSLError)                                             \
  /* Certificates and names: X509_new and d2i_X509; X509_dup; PEM read and write; the random */  \
  /* serial's bytes; a certificate without serial; each setter; X509_sign; X509_NAME_new; */     \
  /* adding a name entry; registering an extension type. */                                      \
  X(CreateX509Failed, OpenSSLError)                                                              \
  X(DuplicateX509_Failed, OpenSSLError)                                                          \
  X(PEMReadX509Failed, OpenSSLError)                                                             \
  X(PEMWriteX509Failed, OpenSSLError)                                                            \
  X(RandomSerialNumberFailed, OpenSSLError)                                                      \
  X(SerialNumberFailed, OpenSSLError)                                                            \
  X(SetX509IssuerName_Failed, OpenSSLError)                                                      \
  X(SetX509NotAfter_Failed, OpenSSLError)                                                        \
  X(SetX509NotBefore_Failed, OpenSSLError)                                                       \
  X(SetX509PublicKey_Failed, OpenSSLError)                                                       \
  X(SetX509SerialNumber_Failed, OpenSSLError)                                                    \
  X(SetX509SubjectName_Failed, OpenSSLError)                                                     \
  X(SignX509_Failed, OpenSSLError)                                                               \
  X(CreateX509_NAME_Failed, OpenSSLError)                                                        \
  X(AddX509_NAME_Entry_Failed, OpenSSLError)                                                     \
  X(RegisterX509ExtensionType_Failed, OpenSSLError)                                              \
  /* Stores and chains: X509_STORE_new; X509_STORE_add_cert; a new stack; a push; a policy */    \
  /* without trusted certificates; X509_STORE_CTX_init. */                                       \
  X(NewX509_STORE_Failed, OpenSSLError)                                                          \
  X(AddToX509_STORE_Failed, OpenSSLError)                                                        \
  X(CreateX509StackFailed, OpenSSLError)                                                         \
  X(PushX509Failed, OpenSSLError)                                                                \
  X(NoTrustedCertificates, OpenSSLError)                                                         \
  X(X509_STORE_CTX_init_Failed, OpenSSLError)                                                    \
  /* PKCS#7: the call each class is named after; WrongPKCS7Type for a structure of another */    \
  /* type than the operation needs. */                                                           \
  X(CreatePKCS7Failed, OpenSSLError)                                                             \
  X(DuplicatePKCS7Failed, OpenSSLError)                                                          \
  X(PKCS7AddCertificateFailed, OpenSSLError)                                                     \
  X(PKCS7AddRecipientFailed, OpenSSLError)                                                       \
  X(PKCS7AddSignerFailed, OpenSSLError)                                                          \
  X(PKCS7ContentNewFailed, OpenSSLError)                                                         \
  X(PKCS7DataDecodeFailed, OpenSSLError)                                                         \
  X(PKCS7DataInitFailed, OpenSSLError)                                                           \
  X(PKCS7SetCipherFailed, OpenSSLError)                                                          \
  X(PKCS7SetTypeFailed, OpenSSLError)                                                            \
  X(PKCS7SignatureVerifyFailed, OpenSSLError)                                                    \
  X(WritePKCS7Failed, OpenSSLError)                                                              \
  X(WrongPKCS7Type, OpenSSLError)                                                                \
  X(CreatePKCS7_SIGNER_INFOFailed, OpenSSLError)                                                 \
  X(SetSignerInfoFailed, OpenSSLError)                                                           \
  X(PKCS7SetSignedAttributesFailed, OpenSSLError)                                                \
  X(NewPKCS7MultipleSignaturesAttributeFailed, OpenSSLError)                                     \
  X(DeserializePKCS7MultipleSignaturesAttributeFailed, OpenSSLError)                             \
  X(VerifyMultiSignaturesFailed, OpenSSLError)                                                   \
  /* BIOs and ASN.1 values: the call each class is named after; InvalidASN1_TIME for a time */   \
  /* text that is not a valid UTCTime or GeneralizedTime. */                                     \
  X(NewBIOFailed, OpenSSLError)                                                                  \
  X(NewDigestBIOFailed, OpenSSLError)                                                            \
  X(BIOReadFailed, OpenSSLError)                                                                 \
  X(BIOWriteFailed, OpenSSLError)                                                                \
  X(FlushBIOFailed, OpenSSLError)                                                                \
  X(BIO_read_filenameFailed, OpenSSLError)                                                       \
  X(ASN1Decode_Failed, OpenSSLError)                                                             \
  X(ASN1Encode_Failed, OpenSSLError)                                                             \
  X(NewASN1IntegerFailed, OpenSSLError)                                                          \
  X(ASN1IntegerSetFailed, OpenSSLError)                                                          \
  X(NewASN1OctetStringFailed, OpenSSLError)                                                      \
  X(ASN1OctetStringSetFailed, OpenSSLError)                                                      \
  X(NewASN1UTCTimeFailed, OpenSSLError)                                                          \
  X(NewASN1UTCTimeNowFailed, OpenSSLError)                                                       \
  X(InvalidASN1_TIME, OpenSSLError)                                                              \
  /* CRLs: the call each class is named after. */                                                \
  X(CreateX509_CRLStackFailed, OpenSSLError)                                                     \
  X(WriteX509_CRLStackFailed, OpenSSLError)                                                      \
  X(ReadX509_CRLStackFailed, OpenSSLError)                                                       \
  X(AddX509_CRLFailed, OpenSSLError)                                                             \
  X(RemoveX509_CRLFailed, OpenSSLError)                                                          \
  X(CreateX509_CRL_Failed, OpenSSLError)                                                         \
  X(DuplicateX509_CRL_Failed, OpenSSLError)                                                      \
  X(ReadX509_CRLFailed, OpenSSLError)                                                            \
  /* Attributes of signatures: the call each class is named after. */                            \
  X(DuplicateX509AttributeFailed, OpenSSLError)                                                  \
  X(NewX509AttributeFailed, OpenSSLError)                                                        \
  X(CreateX509AttributeStackFailed, OpenSSLError)                                                \
  X(X509_ATTRIBUTE_push_Failed, OpenSSLError)                                                    \
  X(X509AttributeStackWrittenSizeBoundFailed, OpenSSLError)                                      \
  X(WriteX509AttributeStackFailed, OpenSSLError)                                                 \
  /* Digests and random bytes: EVP_add_digest; RAND_bytes; HMAC. */                              \
  X(EVP_add_digest_Failed, OpenSSLError)                                                         \
  X(RAND_bytesFailed, OpenSSLError)                                                              \
  X(HMAC_Failed, OpenSSLError)                                                                   \
  /* TLS connections: the call each class is named after. */                                     \
  X(SSL_new_Failed, OpenSSLError)                                                                \
  X(SSL_set_fd_Failed, OpenSSLError)                                                             \
  X(SSL_accept_Failed, OpenSSLError)                                                             \
  X(SSL_read_Failed, OpenSSLError)                                                               \
  X(SSL_write_Failed, OpenSSLError)

#define VYD_DEFINE_OPENSSL_CALL_FAILURE(name, base)           \
  class name : public base {                                  \
   public:                                                    \
    name() : base(typeid(name)) {}                            \
                                                              \
   protected:                                                 \
    explicit name(const std::type_info& type) : base(type) {} \
  };
VYD_OPENSSL_CALL_FAILURES(VYD_DEFINE_OPENSSL_CALL_FAILURE)
#undef VYD_DEFINE_OPENSSL_CALL_FAILURE

// The checks of the wrappers. The holder of what a libcrypto call made, or Failure when it made
// nothing.
template <class Failure, class Holder>
Holder RequireObject(Holder holder) {
  if (!holder) {
    throw Failure();
  }
  return holder;
}
// Failure when a libcrypto call's result is 0 or below (its failure for most calls).
template <class Failure>
void RequirePositive(long result) {
  if (result <= 0) {
    throw Failure();
  }
}

// Start-up and the crypto library check (not OpenSSLErrors).

// The libcrypto that the process runs on is older than 3.0, or the FIPS provider (or the base
// provider beside it) does not load: "Dynamic library failed to load ({p}): {e}", p the library
// or module path tried, e the loader's message ("LoadLibrary failed.").
class Crypto_wrapper_load_library_Failed : public ExceptionPL {
 public:
  Crypto_wrapper_load_library_Failed(UText<UTF8> path, UText<UTF8> loaderMessage);
};
// An entry point the relay needs is missing: "Failed to load crypto function '{f}' from library
// '{p}'"; FunctionName() is the bare name for handlers that report it alone.
class Crypto_wrapper_load_function_Failed : public ExceptionPL {
 public:
  Crypto_wrapper_load_function_Failed(const char* functionName, UText<UTF8> path);
  const char* FunctionName() const noexcept { return functionName_; }

 private:
  const char* functionName_;
};
// The loader reported that the library could not be released: "Failed to unload dynamic library
// '{p}'".
class Crypto_wrapper_unload_library_Failed : public ExceptionPL {
 public:
  explicit Crypto_wrapper_unload_library_Failed(UText<UTF8> path);
};
// OpenSSL was needed before start-up completed (RequireOpenSSLInitialized).
class OpenSSLNotInitialized : public DebuggableException {};

// Hash values and digest algorithms.

// A hash value's algorithm was asked for or written while it has none: "No algorithm specified in
// OpenSSLHashValue.".
class OpenSSLNoAlgorithm : public ExceptionPL {
 public:
  OpenSSLNoAlgorithm();
};
// A hash value was made with an NID or a name outside the six digests (also one read from a
// stream or a peer's JSON): "Bad OpenSSLHashValue algorithm NID ({n})", 0 for an unknown name.
class OpenSSLBadHashValueAlgorithm : public NonDumpableExceptionPL {
 public:
  explicit OpenSSLBadHashValueAlgorithm(std::int32_t nid);
  std::int32_t NID() const noexcept { return nid_; }

 private:
  std::int32_t nid_;
};
// The name of an NID outside the six digests was asked for: "Invalid hash algorithm NID ({nid})".
class InvalidHashAlgorithmNID : public ExceptionPL {
 public:
  explicit InvalidHashAlgorithmNID(std::int32_t nid);
};
// A digest list was given a name that no digest has: "Invalid hash algorithm name ({name})".
class InvalidHashAlgorithmName : public NonDumpableExceptionPL {
 public:
  explicit InvalidHashAlgorithmName(UText<UTF8> name);
};
// A MappedHashes member that is absent, or of another algorithm than sha256 and sha1, was asked
// for.
class NoSuchMappedHash : public DebuggableException {};

// Product objects, chains, CRLs and revocation (none carries data; the message is the class name).

// libcrypto refused to add a product object to its tables (OBJ_add_object).
class AddObjectToOpenSSLTablesFailed : public DebuggableException {};
// The supporting certificates of a null CRL were asked for.
class GetCRLSupportingCertificatesFailed : public DebuggableException {};
// The indirect revocation lists of a null CRL were asked for.
class GetVYDIndirectRevocationFailed : public DebuggableException {};
// The intended site of a missing signer info was asked for.
class GetVYDIntendedSiteFailed : public DebuggableException {};
// A signer's "VYD Intended Site" names another site than the one being read.
class IntendedSiteDoesNotMatch : public DebuggableException {};
// A signer that must name its intended site does not.
class IntendedSiteNotPresent : public DebuggableException {};
// The revocation store's file is 4 GiB or larger.
class RevocationStoreTooLarge : public DebuggableException {};
// A certificate of a chain is listed by a CRL that its issuer in the chain signed.
class CertificateRevoked : public DebuggableException {};
// A certificate is listed by an indirect revocation list whose carrier a policy accepted.
class CertificateIndirectlyRevoked : public CertificateRevoked {};

// libcrypto could not verify a chain: Code() is its verification error (X509_V_ERR_*). Codes 2 to
// 32 and 50 are raised as X509VerifyError<Code> (ThrowX509VerifyError); any other code as this
// class. libcrypto 3 gives some numbers other meanings than they once had (24 is now "no issuer
// public key", an invalid CA arrives as 79); the classes keep the numbers.
class X509VerifyGenericError : public DebuggableException {
 public:
  explicit X509VerifyGenericError(std::int32_t code) noexcept : code_(code) {}
  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};
template <std::int32_t N>
class X509VerifyError : public X509VerifyGenericError {
 public:
  X509VerifyError() noexcept : X509VerifyGenericError(N) {}
};

// Signed content (OpenSSL/SMIME/ raises these; HTTP/MIME/'s NotASignedMessage derives from them).

// No signer of a signed message was accepted. Cause(), when held, is the last failure met while
// its signers were verified and authorized; Cause()->Rethrow() raises it again, with its own type
// when that type was registered for capture (ExceptionCapture.h). The message is the class name,
// then with a cause " (", the cause's message and ")", fixed at construction. An expected failure:
// content that does not verify comes from a parent or a site.
class NoAuthorizedSignature : public DebuggableException, public NonDumpableException {
 public:
  NoAuthorizedSignature() : NoAuthorizedSignature(typeid(NoAuthorizedSignature), nullptr) {}
  explicit NoAuthorizedSignature(std::shared_ptr<const CaughtException> cause)
      : NoAuthorizedSignature(typeid(NoAuthorizedSignature), std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  UText<UTF8> Message() const override { return UText<UTF8>(message_); }
  // The kept failure, or null.
  const CaughtException* Cause() const noexcept { return cause_.get(); }

 protected:
  // `type` is the class being raised, whose name the message carries.
  NoAuthorizedSignature(const std::type_info& type, std::shared_ptr<const CaughtException> cause);

 private:
  std::shared_ptr<const CaughtException> cause_;
  std::string message_;
};
// No signer verified and no failure was kept (no usable signature at all).
class NoVerifiedSignature : public NoAuthorizedSignature {
 public:
  NoVerifiedSignature() : NoAuthorizedSignature(typeid(NoVerifiedSignature), nullptr) {}

 protected:
  explicit NoVerifiedSignature(const std::type_info& type) : NoAuthorizedSignature(type, nullptr) {}
};

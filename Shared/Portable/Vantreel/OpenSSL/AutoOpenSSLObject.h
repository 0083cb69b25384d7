#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The owning holder of one libcrypto object: it frees the object exactly once, when destroyed or
// when another object is stored into it. Moved, never copied; an empty holder (null) frees
// nothing. The object's own functions take Get(); Detach hands the object to a libcrypto call that
// takes it over. Threads: a holder and its object belong to one thread at a time.
template <class T, void (*Free)(T*) noexcept>
class AutoOpenSSLObject {
 public:
  AutoOpenSSLObject() noexcept = default;
  // Takes over the object (null gives an empty holder).
  explicit AutoOpenSSLObject(T* object) noexcept : object_(object) {}
  AutoOpenSSLObject(AutoOpenSSLObject&& other) noexcept : object_(other.Detach()) {}
  AutoOpenSSLObject& operator=(AutoOpenSSLObject&& other) noexcept {
    Reset(other.Detach());
    return *this;
  }
  AutoOpenSSLObject(const AutoOpenSSLObject&) = delete;
  AutoOpenSSLObject& operator=(const AutoOpenSSLObject&) = delete;
  ~AutoOpenSSLObject() { Reset(); }

  T* Get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Stores the object (the holder's one way in), taking over the reference given, and frees the
  // one held before: also when it is the same object, which then came with a reference of its own
  // (an up-ref), so that each reference is given back once.
  void Reset(T* object = nullptr) noexcept {
    T* previous = object_;
    object_ = object;
    if (previous != nullptr) {
      Free(previous);
    }
  }
  // Gives the object up without freeing it; the holder is empty afterwards.
  T* Detach() noexcept {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_ = nullptr;
};

// How each holder frees its object.
namespace OpenSSLRelease {
void X509Free(X509* certificate) noexcept;
void EVP_PKEYFree(EVP_PKEY* key) noexcept;
void X509_STOREFree(X509_STORE* store) noexcept;
// Frees every certificate of the stack (null entries are skipped), then the stack.
void X509StackFree(stack_st_X509* stack) noexcept;
void PKCS7Free(PKCS7* structure) noexcept;
void PKCS7_SIGNER_INFOFree(PKCS7_SIGNER_INFO* signerInfo) noexcept;
// Pops the chain one BIO at a time and frees each.
void BIOChainFree(BIO* chain) noexcept;
// Frees this one BIO only.
void BIOFree(BIO* bio) noexcept;
void X509_NAMEFree(X509_NAME* name) noexcept;
void ASN1_INTEGERFree(ASN1_INTEGER* integer) noexcept;
void ASN1_TIMEFree(ASN1_TIME* time) noexcept;
void X509_CRLFree(X509_CRL* crl) noexcept;
void SSL_CTXFree(SSL_CTX* context) noexcept;
void SSLFree(SSL* connection) noexcept;
void X509_CRL_INFOFree(VYD_X509_CRL_INFO* body) noexcept;
void AUTHORITY_KEYIDFree(AUTHORITY_KEYID* identifier) noexcept;
// Frees every CRL of the stack, then the stack.
void X509_CRLStackFree(stack_st_X509_CRL* stack) noexcept;
void X509_ATTRIBUTEFree(X509_ATTRIBUTE* attribute) noexcept;
// Frees every attribute of the stack, then the stack.
void X509_ATTRIBUTEStackFree(stack_st_X509_ATTRIBUTE* stack) noexcept;
void ASN1_OCTET_STRINGFree(ASN1_OCTET_STRING* string) noexcept;
}  // namespace OpenSSLRelease

using AutoX509 = AutoOpenSSLObject<X509, OpenSSLRelease::X509Free>;
// A key, public or private.
using AutoEVP_PKEY = AutoOpenSSLObject<EVP_PKEY, OpenSSLRelease::EVP_PKEYFree>;
using AutoPKCS7 = AutoOpenSSLObject<PKCS7, OpenSSLRelease::PKCS7Free>;
using AutoPKCS7_SIGNER_INFO =
    AutoOpenSSLObject<PKCS7_SIGNER_INFO, OpenSSLRelease::PKCS7_SIGNER_INFOFree>;
// A BIO chain: every BIO of it is freed.
using AutoBIO = AutoOpenSSLObject<BIO, OpenSSLRelease::BIOChainFree>;
// One BIO (a file or memory BIO).
using SingleBIO = AutoOpenSSLObject<BIO, OpenSSLRelease::BIOFree>;
using AutoX509_NAME = AutoOpenSSLObject<X509_NAME, OpenSSLRelease::X509_NAMEFree>;
using AutoASN1_INTEGER = AutoOpenSSLObject<ASN1_INTEGER, OpenSSLRelease::ASN1_INTEGERFree>;
using AutoASN1_UTCTIME = AutoOpenSSLObject<ASN1_TIME, OpenSSLRelease::ASN1_TIMEFree>;
using AutoX509_CRL = AutoOpenSSLObject<X509_CRL, OpenSSLRelease::X509_CRLFree>;
// A TLS context of libssl, and one TLS connection made from a context.
using AutoSSL_CTX = AutoOpenSSLObject<SSL_CTX, OpenSSLRelease::SSL_CTXFree>;
using AutoSSL = AutoOpenSSLObject<SSL, OpenSSLRelease::SSLFree>;
// A CRL body (TBSCertList) of the relay's own type (X509CRLs.h).
using AutoX509_CRL_INFO = AutoOpenSSLObject<VYD_X509_CRL_INFO, OpenSSLRelease::X509_CRL_INFOFree>;
using AutoAUTHORITY_KEYID = AutoOpenSSLObject<AUTHORITY_KEYID, OpenSSLRelease::AUTHORITY_KEYIDFree>;
// A stack that owns its CRLs.
using AutoX509_CRLStack = AutoOpenSSLObject<stack_st_X509_CRL, OpenSSLRelease::X509_CRLStackFree>;
using AutoX509_ATTRIBUTE = AutoOpenSSLObject<X509_ATTRIBUTE, OpenSSLRelease::X509_ATTRIBUTEFree>;
// A stack that owns its attributes.
using AutoX509_ATTRIBUTEStack =
    AutoOpenSSLObject<stack_st_X509_ATTRIBUTE, OpenSSLRelease::X509_ATTRIBUTEStackFree>;
using AutoASN1_OCTET_STRING =
    AutoOpenSSLObject<ASN1_OCTET_STRING, OpenSSLRelease::ASN1_OCTET_STRINGFree>;

/*
 * Gives back libcrypto and libssl objects, with one noexcept function per type for the holder
 * template to call through its Free parameter. For reference-counted types such as X509, EVP_PKEY
 * and SSL_CTX, a call drops one reference, and the object goes with the last one. The stack
 * functions also release the elements.
 */
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Shared/Portable/Vantreel/OpenSSL/ProductASN1.h"

namespace OpenSSLRelease {

void X509Free(X509* certificate) noexcept { X509_free(certificate); }
void EVP_PKEYFree(EVP_PKEY* key) noexcept { EVP_PKEY_free(key); }
void X509_STOREFree(X509_STORE* store) noexcept { X509_STORE_free(store); }
// Releases one reference per certificate, so the stack must own a reference on each entry;
// sk_X509_free would leave the entries unreleased.
void X509StackFree(stack_st_X509* stack) noexcept { sk_X509_pop_free(stack, X509_free); }
void PKCS7Free(PKCS7* structure) noexcept { PKCS7_free(structure); }
void PKCS7_SIGNER_INFOFree(PKCS7_SIGNER_INFO* signerInfo) noexcept {
  PKCS7_SIGNER_INFO_free(signerInfo);
}
void BIOChainFree(BIO* chain) noexcept {
  while (chain != nullptr) {
    // BIO_pop unlinks the BIO and returns the next one, so it has to run before BIO_free destroys
    // the link.
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}
void BIOFree(BIO* bio) noexcept { BIO_free(bio); }
void X509_NAMEFree(X509_NAME* name) noexcept { X509_NAME_free(name); }
void ASN1_INTEGERFree(ASN1_INTEGER* integer) noexcept { ASN1_INTEGER_free(integer); }
void ASN1_TIMEFree(ASN1_TIME* time) noexcept { ASN1_TIME_free(time); }
void X509_CRLFree(X509_CRL* crl) noexcept { X509_CRL_free(crl); }
void SSL_CTXFree(SSL_CTX* context) noexcept { SSL_CTX_free(context); }
void SSLFree(SSL* connection) noexcept { SSL_free(connection); }
void X509_CRL_INFOFree(VYD_X509_CRL_INFO* body) noexcept {
  // The type is freed through its ASN.1 item description, which tells libcrypto which nested
  // fields to release; ASN1_VALUE is the generic type that call takes.
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(body), ASN1_ITEM_rptr(VYD_X509_CRL_INFO));
}
void AUTHORITY_KEYIDFree(AUTHORITY_KEYID* identifier) noexcept { AUTHORITY_KEYID_free(identifier); }
void X509_CRLStackFree(stack_st_X509_CRL* stack) noexcept {
  sk_X509_CRL_pop_free(stack, X509_CRL_free);
}
void X509_ATTRIBUTEFree(X509_ATTRIBUTE* attribute) noexcept { X509_ATTRIBUTE_free(attribute); }
void X509_ATTRIBUTEStackFree(stack_st_X509_ATTRIBUTE* stack) noexcept {
  sk_X509_ATTRIBUTE_pop_free(stack, X509_ATTRIBUTE_free);
}
void ASN1_OCTET_STRINGFree(ASN1_OCTET_STRING* string) noexcept { ASN1_OCTET_STRING_free(string); }

}  // namespace OpenSSLRelease

#pragma once
#include <cstddef>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// CRLs and sets of CRLs: holding, reading, encoding and the questions the revocation store asks
// of them (who signed it, is it newer, does it list a serial), with the product's CRL extensions:
// "VYD CRL Supporting Certificates" (the certificates that back the CRL's signer) and "VYD
// Indirect Revocation List" (the body of a further CRL carried inside, several per CRL). Each
// failing call raises the class named in its line (Errors.h). Requires OpenSSL start-up.
// Threads: any thread; the objects are the caller's (a CRL is only read here).

// X509_CRL_new (CreateX509_CRL_Failed).
AutoX509_CRL NewCRL();
// X509_CRL_dup (DuplicateX509_CRL_Failed).
AutoX509_CRL DuplicateCRL(X509_CRL* crl);
// The CRL DER-encoded as the whole of the bytes: anything that is not one CRL, trailing bytes
// included, raises ReadX509_CRLFailed.
AutoX509_CRL CRLFromDER(UText<UTF8> bytes);

// A set of CRLs is encoded as [1] IMPLICIT SET OF CertificateList: 0xA1, the DER length, then the
// CRLs' encodings in ascending order of their bytes, so the same CRLs give the same bytes in any
// order of the stack. This is the revocation store's file form.
// An empty stack (CreateX509_CRLStackFailed).
AutoX509_CRLStack NewCRLStack();
// The CRLs of an encoding that is the whole of the bytes, in encoding order
// (ReadX509_CRLStackFailed).
AutoX509_CRLStack ReadCRLStack(UText<UTF8> bytes);
// The encoding's length (WriteX509_CRLStackFailed when libcrypto cannot encode the stack).
std::size_t CRLStackEncodedSize(const stack_st_X509_CRL* stack);
// The encoding (WriteX509_CRLStackFailed).
std::string WriteCRLStack(const stack_st_X509_CRL* stack);
// Appends the CRL; the stack owns it from then on (AddX509_CRLFailed, and the CRL is freed).
void AddCRLToStack(stack_st_X509_CRL* stack, AutoX509_CRL crl);
// Takes the CRL out of the stack and hands it back; RemoveX509_CRLFailed when it is not there.
AutoX509_CRL RemoveCRLFromStack(stack_st_X509_CRL* stack, X509_CRL* crl);

// The CRL's authority key identifier; empty for a null CRL, none or one that does not decode.
AutoAUTHORITY_KEYID CRLAuthorityKeyIdentifier(X509_CRL* crl);
// The key identifier inside an authority key identifier (borrowed), or null.
const ASN1_OCTET_STRING* KeyIdentifierOf(const AUTHORITY_KEYID* identifier) noexcept;
// Whether the key verifies the CRL's signature; false for no key.
bool VerifyCRLSignature(X509_CRL* crl, EVP_PKEY* key);

// Whether the CRL, or the CRL body, revokes the serial: its first revoked entry of that serial
// decides, and it counts only when neither that entry nor the body carries a critical extension
// (an extension the relay does not understand may restrict what the entry means).
bool CRLListsSerial(X509_CRL* crl, const ASN1_INTEGER* serial);
bool CRLListsSerial(const VYD_X509_CRL_INFO* body, const ASN1_INTEGER* serial);
// The issuer name of a CRL body (borrowed).
const X509_NAME* CRLBodyIssuer(const VYD_X509_CRL_INFO* body) noexcept;

// Whether `newCRL` was issued after `stored`: its lastUpdate strictly later, to the second, in
// UTC. A new CRL whose lastUpdate cannot be read (TimeFromASN1Time) is never newer; a stored one
// whose lastUpdate cannot be read is older than any readable new one.
bool IsNewerCRL(X509_CRL* newCRL, X509_CRL* stored);

// The certificates of the CRL's "VYD CRL Supporting Certificates" extension, in their encoded
// order; an empty holder when there is none (or it does not decode, or occurs twice). A null CRL
// raises GetCRLSupportingCertificatesFailed.
AutoX509Stack CRLSupportingCertificates(X509_CRL* crl);
// The CRL's "VYD Indirect Revocation List" bodies one at a time: First starts over (setting the
// running index to -1), each call gives the next body that decodes, an empty holder after the
// last. A null CRL raises GetVYDIndirectRevocationFailed.
AutoX509_CRL_INFO FirstIndirectRevocationList(X509_CRL* crl, int& index);
AutoX509_CRL_INFO NextIndirectRevocationList(X509_CRL* crl, int& index);

// A copy of the certificate that signed the CRL: the CRL's own supporting certificates are tried
// first, then the candidates, each in order; the first whose key verifies the CRL's signature and
// whose subject key identifier (when it has one and `keyIdentifier` is given) equals
// `keyIdentifier` is taken. Names are not compared: the signature decides. Empty when none.
AutoX509 FindCRLIssuer(X509_CRL* crl, const ASN1_OCTET_STRING* keyIdentifier,
                       const stack_st_X509* candidates);
// The first of the certificates (borrowed) whose subject equals the CRL's issuer name
// (X509_NAME_cmp), whose subject key identifier (when both exist) equals the CRL's authority key
// identifier, and whose key verifies the CRL; null when none.
X509* FindCRLSigner(X509_CRL* crl, const stack_st_X509* certificates);

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Certificates, their names and serial numbers. Every failing libcrypto call raises the class named
// in its line (Errors.h). Callers have started OpenSSL (OpenSSLStartup.h). Threads: any thread;
// the objects are the caller's.

// An empty certificate (CreateX509Failed).
AutoX509 NewX509();
// The certificate DER-encoded at the start of the bytes (CreateX509Failed).
AutoX509 X509FromDER(UText<UTF8> bytes);
// The next PEM certificate of the BIO, never asking for a pass phrase (PEMReadX509Failed).
AutoX509 ReadX509PEM(BIO* bio);
// The certificate as PEM into the BIO (PEMWriteX509Failed).
void WriteX509PEM(BIO* bio, X509* certificate);
// An independent copy (DuplicateX509_Failed); null gives an empty holder.
AutoX509 DuplicateX509(X509* certificate);
// Whether the certificate's signature verifies with the key.
bool VerifyCertificateSignature(X509* certificate, EVP_PKEY* key);
// Whether both certificates carry the same public key (equal DER encodings); false when either
// certificate or either key is missing.
bool SamePublicKey(X509* a, X509* b);

// The serial as a signed 32-bit number (as libcrypto reads it: -1 for one that does not fit);
// SerialNumberFailed for a missing certificate.
std::int32_t CertificateSerialNumber(X509* certificate);
// Both certificates present and their serials equal.
bool SameSerialNumber(X509* a, X509* b);
// 32 random bits for a serial (RandomSerialNumberFailed).
std::uint32_t RandomSerialNumber();
// The serial made of random bits: the top bit cleared and 0 made 1, so the serial is positive as
// certificates require (a plain signed reading of the bits gives half of them a negative serial).
std::int32_t PositiveSerialNumber(std::uint32_t randomBits) noexcept;

// The raw bytes of the first subject entry with NID 13 (commonName) or 17 (organizationName);
// empty when the certificate is null or has no such entry.
CopiedUString<UTF8> SubjectCommonName(X509* certificate);
CopiedUString<UTF8> SubjectOrganizationName(X509* certificate);

// The setters; each raises the class named after it.
void SetX509IssuerName(X509* certificate, X509_NAME* name);         // SetX509IssuerName_Failed
void SetX509SubjectName(X509* certificate, X509_NAME* name);        // SetX509SubjectName_Failed
void SetX509NotBefore(X509* certificate, const ASN1_TIME* time);    // SetX509NotBefore_Failed
void SetX509NotAfter(X509* certificate, const ASN1_TIME* time);     // SetX509NotAfter_Failed
void SetX509PublicKey(X509* certificate, EVP_PKEY* key);            // SetX509PublicKey_Failed
void SetX509SerialNumber(X509* certificate, ASN1_INTEGER* serial);  // SetX509SerialNumber_Failed
void SignX509(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);  // SignX509_Failed

// An empty name (CreateX509_NAME_Failed).
AutoX509_NAME NewX509Name();
// Appends an entry of the NID holding the UTF-8 text as a UTF8String, whatever the process's
// default string mask; text that is not UTF-8 raises AddX509_NAME_Entry_Failed.
void AddX509NameEntry(X509_NAME* name, std::int32_t nid, UText<UTF8> text);
// The raw bytes of the first entry with the NID, or empty.
CopiedUString<UTF8> X509NameEntryText(X509_NAME* name, std::int32_t nid);

// A new ASN.1 integer of the value (NewASN1IntegerFailed, ASN1IntegerSetFailed).
AutoASN1_INTEGER ASN1IntegerFromInt(std::int32_t value);

#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Tagged subject values: the subject attribute "name" (2.5.4.41) carries values written as a
// prefix and a value ("Sitename:actionsite"), which signature policies and the HTTPS server read.
// Threads: any thread; the certificates are the caller's.

inline constexpr const char* kSubjectServerPrefix = "Server:";
inline constexpr const char* kSubjectSitenamePrefix = "Sitename:";
inline constexpr const char* kSubjectGatherURLPrefix = "GatherURL:";
// The ComputerID a computer's certificate was issued to, in decimal.
inline constexpr const char* kSubjectComputerIDPrefix = "ComputerID:";
inline constexpr const char* kSubjectTypePrefix = "Type:";

// The bytes after the prefix of the first "name" attribute of the subject that begins with it
// (case counts); empty when there is none or no certificate.
CopiedUString<UTF8> FindSubjectNameField(X509* certificate, UText<UTF8> prefix);
CopiedUString<UTF8> SubjectServer(X509* certificate);
CopiedUString<UTF8> SubjectSitename(X509* certificate);
CopiedUString<UTF8> SubjectGatherURL(X509* certificate);
// The "Type:" value: empty for the site's administrators and the site certificate itself,
// "Administrator", or another role ("Operator").
CopiedUString<UTF8> SubjectType(X509* certificate);
// Whether the "Type:" value is empty or exactly "Administrator" (case counts).
bool IsAdministratorOrUntyped(X509* certificate);
// Whether the first commonName of the subject begins with "ServerSigningCertificate" (the HTTPS
// server's client check); false without a certificate.
bool IsServerSigningCertificate(X509* certificate);

// Whether two certificates are issues of one site certificate: equal certificates, or the same
// serial, the same public key and the same "GatherURL:" value byte for byte (validity and the
// other subject fields may differ). False when either is missing.
bool IsSameSiteCertificate(X509* a, X509* b);

#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class RevocationStore;
class SignatureVerificationState;

// Whether the report-encryption certificate that a masthead carries was revoked by the masthead's
// own site certificate: an EncryptionCertificateRevocationPolicy built from the masthead's accepted
// chains decides the indirect check (CheckIndirectRevocation), which raises
// CertificateIndirectlyRevoked. Threads: any thread; the state must not change meanwhile.
void CheckEncryptionCertificateRevocation(X509* certificate,
                                          const SignatureVerificationState& masthead,
                                          RevocationStore& store);

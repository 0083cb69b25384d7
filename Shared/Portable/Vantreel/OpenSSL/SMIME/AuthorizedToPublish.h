#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class SignatureVerificationState;

// Who may publish a site's content: the site certificate that signed the site's masthead, and the
// certificates it issued. Chains run from the signer to the root; the site certificate is the one
// two below the root. Threads: any thread; the state must not change meanwhile.

// Whether the chain has 3 or 4 certificates and its site certificate is an issue of the site
// certificate (IsSameSiteCertificate) of one of the masthead's accepted chains of at least 3.
bool IsAuthorizedToPublish(const SignatureVerificationState& masthead, const stack_st_X509* chain);
// CertificateNotAuthorizedToPublish unless IsAuthorizedToPublish.
void RequireAuthorizedToPublish(const SignatureVerificationState& masthead,
                                const stack_st_X509* chain);

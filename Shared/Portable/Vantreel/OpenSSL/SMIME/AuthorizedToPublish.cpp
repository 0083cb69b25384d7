/*
 * Decides whether a signer's chain leads to the same site certificate as one of the chains
 * accepted for the masthead.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/AuthorizedToPublish.h"

#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"

bool IsAuthorizedToPublish(const SignatureVerificationState& masthead, const stack_st_X509* chain) {
  const int count = sk_X509_num(chain);
  // With 3 certificates the site certificate is the signer itself; with 4 it issued the signer. A
  // null chain counts as -1 and is refused here too.
  if (count != 3 && count != 4) {
    return false;
  }
  X509* site = ChainCertificateTwoBelowRoot(chain);
  for (std::size_t index = 0; index < masthead.AcceptedChainCount(); ++index) {
    X509* mastheadSite = ChainCertificateTwoBelowRoot(masthead.AcceptedChain(index));
    // A masthead chain too short to have a certificate two below the root gives null and is passed
    // over.
    if (mastheadSite != nullptr && IsSameSiteCertificate(site, mastheadSite)) {
      return true;
    }
  }
  return false;
}

void RequireAuthorizedToPublish(const SignatureVerificationState& masthead,
                                const stack_st_X509* chain) {
  if (!IsAuthorizedToPublish(masthead, chain)) {
    throw CertificateNotAuthorizedToPublish();
  }
}

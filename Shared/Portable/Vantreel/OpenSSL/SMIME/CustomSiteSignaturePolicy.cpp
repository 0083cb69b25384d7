/*
 * Accepts signed custom-site content only from a holder of the required role. The constructor sets
 * up trust from the masthead; CheckSignerInfo then tests the signer's attribute and AuthorizeChain
 * its role, both against the site name kept here.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CustomSiteSignaturePolicy.h"

#include "Shared/Portable/Vantreel/OpenSSL/IntendedSite.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CustomSiteRoleAuthorizationPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/FileListSignaturePolicy.h"

CustomSiteSignaturePolicy::CustomSiteSignaturePolicy(RevocationStore& revocations,
                                                     const SignatureVerificationState& masthead,
                                                     UText<UTF8> siteName, std::int32_t roleMode)
    : PKCS7SignaturePolicy(revocations),
      masthead_(masthead),
      siteName_(siteName),
      roleMode_(roleMode) {
  // Runs in the body because it needs the base policy already constructed.
  TrustMastheadChains(*this, masthead);
  TolerateCertificateTimes();
}

void CustomSiteSignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) {
  CheckIntendedSite(signerInfo, siteName_.Text(), false);
}

void CustomSiteSignaturePolicy::AuthorizeChain(const SignerChain& signer) {
  // Borrows this policy's trusted store and revocation store, so it lives only for this call and
  // serves both role questions.
  CustomSiteRoleAuthorizationPolicy roles(masthead_, TrustedStore(), Revocations());
  // The mode is tested first: an unknown one, such as 2, is refused without looking at any role.
  // In mode 1 the user role is asked only when the owner role fails; in mode 0 a mere user is
  // refused.
  const bool authorized =
      (roleMode_ == kOwnerOnly || roleMode_ == kOwnerOrUser) &&
      (IsRoleAuthorized(OwnerRole(siteName_.Text()), roles, signer.chain, signer.certificates) ||
       (roleMode_ == kOwnerOrUser &&
        IsRoleAuthorized(UserRole(siteName_.Text()), roles, signer.chain, signer.certificates)));
  if (!authorized) {
    throw CustomSiteCertificateChainIsUnauthorized();
  }
}

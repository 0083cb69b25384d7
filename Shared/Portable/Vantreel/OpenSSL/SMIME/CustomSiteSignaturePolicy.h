#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class SignatureVerificationState;

// The policy of custom-site content: the signer must hold the site's owner role or, in role mode
// 1, its user role (CustomSiteRoleAuthorizationPolicy, IsRoleAuthorized); any other mode refuses.
// Refused: CustomSiteCertificateChainIsUnauthorized. It trusts what the file-list policy trusts
// (the masthead's roots, registrars and site certificates), tolerates certificate times, and
// checks a signer's "VYD Intended Site" against the site name when present.
// Ownership: borrows the masthead's state, which must outlive the policy and not change while it
// is used, and the revocation store, against which role certificates are checked too. Threads:
// one gather.
class CustomSiteSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  static constexpr std::int32_t kOwnerOnly = 0;
  static constexpr std::int32_t kOwnerOrUser = 1;

  CustomSiteSignaturePolicy(RevocationStore& revocations,
                            const SignatureVerificationState& masthead, UText<UTF8> siteName,
                            std::int32_t roleMode);

 protected:
  void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) override;
  void AuthorizeChain(const SignerChain& signer) override;

 private:
  const SignatureVerificationState& masthead_;
  CopiedUString<UTF8> siteName_;
  std::int32_t roleMode_;
};

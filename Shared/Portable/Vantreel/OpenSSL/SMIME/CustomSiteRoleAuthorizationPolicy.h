#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/RoleAuthorizationPolicy.h"

class SignatureVerificationState;

// The role rules of custom sites. The site certificate of the masthead, and every certificate it
// issued with an empty "Type:" or "Administrator", hold every role on every custom site (chains of
// 3, or of 4 from an administrator). Such a chain may grant the owner role; the user role may also
// be granted by an owner of the site (IsRoleAuthorized of the owner role for the issuer's chain).
// Whoever may grant a role may revoke it. Chains that may publish are those of
// IsAuthorizedToPublish under the masthead.
// Ownership: borrows the masthead's state, the trusted store and the revocation store, which must
// outlive it. Threads: the reader's.
class CustomSiteRoleAuthorizationPolicy : public RoleAuthorizationPolicy {
 public:
  CustomSiteRoleAuthorizationPolicy(const SignatureVerificationState& masthead, X509_STORE* trusted,
                                    RevocationStore& revocations) noexcept
      : masthead_(masthead), trusted_(trusted), revocations_(revocations) {}

  X509_STORE* TrustedStore() override { return trusted_; }
  RevocationStore& Revocations() override { return revocations_; }
  bool IsChainAuthorizedToPublish(const stack_st_X509* chain) override;
  bool ChainHoldsRole(const RoleRequirement& role, const stack_st_X509* chain) override;
  bool AuthorizeRoleIssuer(const RoleRecord& record) override;
  bool AuthorizeRevoker(const RevocationRecord& record) override;

 private:
  // Whether the chain may grant (and revoke) the role.
  bool MayGrantRole(const RoleRequirement& role, const stack_st_X509* chain,
                    const stack_st_X509* certificates);

  const SignatureVerificationState& masthead_;
  X509_STORE* trusted_;
  RevocationStore& revocations_;
};

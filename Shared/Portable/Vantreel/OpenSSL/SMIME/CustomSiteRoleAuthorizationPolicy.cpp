/*
 * Supplies the custom-site rules that IsRoleAuthorized works with. Issuers and revokers of a role
 * both go through MayGrantRole, which for the user role calls IsRoleAuthorized again with this
 * same policy, now about the owner role. Administrator chains are recognized by length and the
 * leaf's type.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CustomSiteRoleAuthorizationPolicy.h"

#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/AuthorizedToPublish.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"

namespace {

bool IsSiteRole(const RoleRequirement& role) {
  return role.roleNID == CustomSiteOwnerObject() || role.roleNID == CustomSiteUserObject();
}

// A chain of the site certificate, or of an administrator it issued.
bool IsSiteAdministratorChain(const stack_st_X509* chain) {
  const int count = sk_X509_num(chain);
  // Index 0 is the signer. In a chain of 3 it is the site certificate itself, so its type is not
  // asked. Whether the chain belongs to the masthead's site is the question of
  // IsChainAuthorizedToPublish, not of this test.
  return count == 3 || (count == 4 && IsAdministratorOrUntyped(sk_X509_value(chain, 0)));
}

}  // namespace

bool CustomSiteRoleAuthorizationPolicy::IsChainAuthorizedToPublish(const stack_st_X509* chain) {
  return IsAuthorizedToPublish(masthead_, chain);
}

bool CustomSiteRoleAuthorizationPolicy::ChainHoldsRole(const RoleRequirement& role,
                                                       const stack_st_X509* chain) {
  return IsSiteRole(role) && IsSiteAdministratorChain(chain);
}

bool CustomSiteRoleAuthorizationPolicy::AuthorizeRoleIssuer(const RoleRecord& record) {
  return MayGrantRole(record.role, record.issuerChain, record.certificates);
}

bool CustomSiteRoleAuthorizationPolicy::AuthorizeRevoker(const RevocationRecord& record) {
  // Only the revoker's own chain counts, so it need not be the one that granted the role.
  return MayGrantRole(record.role, record.revokerChain, record.certificates);
}

bool CustomSiteRoleAuthorizationPolicy::MayGrantRole(const RoleRequirement& role,
                                                     const stack_st_X509* chain,
                                                     const stack_st_X509* certificates) {
  // An owner cannot name or remove another owner. Answering here without IsRoleAuthorized also
  // ends the nested question that the user role raises below.
  if (role.roleNID == CustomSiteOwnerObject()) {
    return IsSiteAdministratorChain(chain);
  }
  if (role.roleNID == CustomSiteUserObject()) {
    return IsSiteAdministratorChain(chain) ||
           IsRoleAuthorized(OwnerRole(role.siteName.Text()), *this, chain, certificates);
  }
  // A role that is neither owner nor user can be neither granted nor revoked.
  return false;
}

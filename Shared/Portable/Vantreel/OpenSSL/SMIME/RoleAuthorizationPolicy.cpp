/*
 * Decides whether a signer holds a site role, first by its chain alone and then through role
 * certificates sent along with the signature. IsRoleAuthorized picks candidates by subject name
 * and hands each to IsRoleCertificateAccepted, which goes from the extension to the issuer's
 * chain, revocation and the policy's verdict on the issuer. The rules, the trusted store and the
 * revocation store all come from the RoleAuthorizationPolicy passed in, and nothing is kept
 * between calls.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/RoleAuthorizationPolicy.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <exception>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"

namespace {

// The indirect check of a role certificate: a list that names it revokes it only when the list's
// signer chains to the role policy's store, may publish, and may revoke the role.
class RolePolicyForwarder : public IndirectRevocationPolicy {
 public:
  RolePolicyForwarder(RoleAuthorizationPolicy& policy, const RoleRequirement& role) noexcept
      : policy_(policy), role_(role) {}

  bool Check(X509*, X509_CRL* crl) override {
    // Held in a local because the record passed to AuthorizeRevoker only borrows the stack.
    const AutoX509Stack supporting = CRLSupportingCertificates(crl);
    const AutoX509Stack chain =
        VerifiedCRLSignerChain(crl, policy_.TrustedStore(), policy_.Revocations());
    // The order matters: an empty chain ends the test before the policy is asked about it.
    return chain && policy_.IsChainAuthorizedToPublish(chain.Get()) &&
           policy_.AuthorizeRevoker({role_, chain.Get(), supporting.Get()});
  }

 private:
  RoleAuthorizationPolicy& policy_;
  const RoleRequirement& role_;
};

// Whether the role certificate may stand for the signer of the chain.
bool IsRoleCertificateAccepted(const RoleRequirement& role, RoleAuthorizationPolicy& policy,
                               const stack_st_X509* chain, X509* candidate,
                               const stack_st_X509* certificates) {
  if (!HasRoleExtension(candidate, role)) {
    return false;
  }
  X509_check_purpose(candidate, -1, 0);  // fills libcrypto's cache of the extensions
  if ((X509_get_extension_flags(candidate) & EXFLAG_CRITICAL) != 0) {
    return false;  // an unsupported critical extension may restrict what it grants
  }
  const AutoX509Stack issuerChain =
      BuildRoleIssuerChain(candidate, certificates, policy.TrustedStore(), policy.Revocations());
  if (!issuerChain || !policy.IsChainAuthorizedToPublish(issuerChain.Get())) {
    return false;
  }
  RolePolicyForwarder forwarder(policy, role);
  // BuildRoleIssuerChain has already covered revocation by the issuer itself; this covers lists
  // signed by others who may revoke the role.
  if (policy.Revocations().IsIndirectlyRevoked(candidate, forwarder)) {
    return false;
  }
  return policy.AuthorizeRoleIssuer({role, chain, candidate, issuerChain.Get(), certificates});
}

}  // namespace

RoleRequirement OwnerRole(UText<UTF8> siteName) {
  return {CustomSiteOwnerObject(), CopiedUString<UTF8>(siteName)};
}

RoleRequirement UserRole(UText<UTF8> siteName) {
  return {CustomSiteUserObject(), CopiedUString<UTF8>(siteName)};
}

bool IsRoleAuthorized(const RoleRequirement& role, RoleAuthorizationPolicy& policy,
                      const stack_st_X509* chain, const stack_st_X509* certificates) {
  // Applies to both routes: a role certificate cannot make up for a signer whose own chain may not
  // publish.
  if (!policy.IsChainAuthorizedToPublish(chain)) {
    return false;
  }
  if (policy.ChainHoldsRole(role, chain)) {
    return true;
  }
  // An empty chain gives null here, and so no role.
  X509* signer = sk_X509_value(chain, 0);
  if (signer == nullptr) {
    return false;
  }
  // For a null stack sk_X509_num gives -1, so a signature without certificates skips the loop.
  for (int index = 0; index < sk_X509_num(certificates); ++index) {
    X509* candidate = sk_X509_value(certificates, index);
    if (CompareX509Names(X509_get_subject_name(candidate), X509_get_subject_name(signer)) != 0) {
      continue;
    }
    // The catch is inside the loop so that one candidate's failure, such as a revoked certificate
    // in its issuer's chain, does not keep a later one from being accepted.
    try {
      if (IsRoleCertificateAccepted(role, policy, chain, candidate, certificates)) {
        return true;
      }
    } catch (const std::exception&) {
      // This candidate cannot stand for the signer; the next may.
    }
  }
  return false;
}

bool HasRoleExtension(X509* certificate, const RoleRequirement& role) {
  // The method must be registered before the loop: X509V3_EXT_d2i finds it by NID and returns null
  // without one, which would read as no match.
  if (role.roleNID == CustomSiteOwnerObject()) {
    CustomSiteOwnerExtension();
  } else if (role.roleNID == CustomSiteUserObject()) {
    CustomSiteUserExtension();
  }
  // A certificate may carry the extension several times. The search resumes after the last hit:
  // with matches at 2 and 5, index goes 2, 5, then -1, which ends it.
  for (int index = X509_get_ext_by_NID(certificate, role.roleNID, -1); index >= 0;
       index = X509_get_ext_by_NID(certificate, role.roleNID, index)) {
    const AutoASN1_OCTET_STRING value(
        static_cast<ASN1_OCTET_STRING*>(X509V3_EXT_d2i(X509_get_ext(certificate, index))));
    if (!value) {
      continue;
    }
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value.Get()));
    // The length comes from the string itself, so the whole value must match: "shop" does not
    // match "shop2".
    if (UText<UTF8>(data, data + ASN1_STRING_length(value.Get())) == role.siteName.Text()) {
      return true;
    }
  }
  return false;
}

AutoX509Stack BuildRoleIssuerChain(X509* roleCertificate, const stack_st_X509* certificates,
                                   X509_STORE* trusted, RevocationStore& revocations) {
  X509* issuer = nullptr;
  ERR_set_mark();  // the candidates that fail leave libcrypto's reasons, which concern no one
  for (int index = 0; index < sk_X509_num(certificates) && issuer == nullptr; ++index) {
    X509* candidate = sk_X509_value(certificates, index);
    const int issued = X509_check_issued(candidate, roleCertificate);
    // X509_check_issued compares names and key identifiers but verifies no signature, so the key
    // is tried as well; this tells apart two issuers with one name and different keys.
    if ((issued == X509_V_OK || issued == X509_V_ERR_KEYUSAGE_NO_CERTSIGN) &&
        VerifyCertificateSignature(roleCertificate, X509_get0_pubkey(candidate))) {
      issuer = candidate;
    }
  }
  ERR_pop_to_mark();
  // The chain built below starts at the issuer, so CheckNotRevoked does not cover the role
  // certificate; it is checked here instead.
  if (issuer == nullptr || revocations.IsRevokedBy(roleCertificate, issuer)) {
    return AutoX509Stack();
  }
  AutoX509Stack chain =
      BuildCertificateChain(trusted, issuer, const_cast<stack_st_X509*>(certificates), kAnyPurpose);
  CheckNotRevoked(chain.Get(), revocations);
  return chain;
}

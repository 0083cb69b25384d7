#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class RevocationStore;

// Roles on custom sites: a signer that does not hold a role by its chain may present, among its
// signature's certificates, a role certificate with its own subject that carries the role's
// extension ("VYD Custom Site Owner" or "VYD Custom Site User", an OCTET STRING of the site name)
// and was issued by someone entitled to grant the role. Whoever may grant a role may also revoke
// it, through an indirect revocation list. The rules are a RoleAuthorizationPolicy's
// (CustomSiteRoleAuthorizationPolicy); the search is IsRoleAuthorized. Chains run from their
// first certificate to the root. Requires OpenSSL start-up. Threads: the reader's.

// A role a signer needs: the NID of the role extension (CustomSiteOwnerObject or
// CustomSiteUserObject) and the site's name. Equal when both are equal byte for byte.
struct RoleRequirement {
  std::int32_t roleNID;
  CopiedUString<UTF8> siteName;

  friend bool operator==(const RoleRequirement& a, const RoleRequirement& b) {
    return a.roleNID == b.roleNID && a.siteName.Text() == b.siteName.Text();
  }
};
RoleRequirement OwnerRole(UText<UTF8> siteName);
RoleRequirement UserRole(UText<UTF8> siteName);

// A role certificate found for a signer, with the verified chain of its issuer (issuer first).
struct RoleRecord {
  const RoleRequirement& role;
  const stack_st_X509* signerChain;
  X509* roleCertificate;
  const stack_st_X509* issuerChain;
  const stack_st_X509* certificates;  // those the signature carries
};
// The signer of an indirect revocation list that names a role certificate, with its verified chain.
struct RevocationRecord {
  const RoleRequirement& role;
  const stack_st_X509* revokerChain;
  const stack_st_X509* certificates;  // the list's supporting certificates
};

// The rules of role authorization.
class RoleAuthorizationPolicy {
 public:
  virtual ~RoleAuthorizationPolicy() = default;
  // The store that issuer and revoker chains are built in (borrowed).
  virtual X509_STORE* TrustedStore() = 0;
  // The revocation store that role certificates and those chains are checked against (borrowed).
  virtual RevocationStore& Revocations() = 0;
  virtual bool IsChainAuthorizedToPublish(const stack_st_X509* chain) = 0;
  // Whether the signer holds the role by its chain alone.
  virtual bool ChainHoldsRole(const RoleRequirement& role, const stack_st_X509* chain) = 0;
  // Whether the role certificate's issuer may grant the role.
  virtual bool AuthorizeRoleIssuer(const RoleRecord& record) = 0;
  // Whether the list's signer may revoke the role.
  virtual bool AuthorizeRevoker(const RevocationRecord& record) = 0;
};

// Whether the signer of the chain holds the role: its chain may publish, and it holds the role by
// its chain or through a role certificate among the signature's certificates: one with the
// signer's subject (CompareX509Names), the role's extension for the site, no unsupported critical
// extension, an issuer chain (BuildRoleIssuerChain) that may publish, not revoked through an
// indirect revocation list whose signer may revoke the role, and an issuer the policy accepts.
// A failure while one role certificate is tried skips that certificate.
bool IsRoleAuthorized(const RoleRequirement& role, RoleAuthorizationPolicy& policy,
                      const stack_st_X509* chain, const stack_st_X509* certificates);
// Whether one of the certificate's extensions of the role's NID is an OCTET STRING of exactly the
// site name (registers the extension's method).
bool HasRoleExtension(X509* certificate, const RoleRequirement& role);
// The verified chain of the role certificate's issuer, or an empty holder: the issuer is the first
// of the certificates that libcrypto's issued-by test accepts for it (a key usage without
// certificate signing is tolerated) and whose key verifies it; none, or the role certificate
// revoked by it (RevocationStore::IsRevokedBy of `revocations`), gives none. The chain is built in
// the trusted store with any purpose, the certificates as untrusted ones, and checked with
// CheckNotRevoked against `revocations`; their failures pass out.
AutoX509Stack BuildRoleIssuerChain(X509* roleCertificate, const stack_st_X509* certificates,
                                   X509_STORE* trusted, RevocationStore& revocations);

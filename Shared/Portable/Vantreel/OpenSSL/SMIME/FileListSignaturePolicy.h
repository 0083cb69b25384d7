#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class SignatureVerificationState;

// The policy of the signed file lists of a gathered site (every site but the custom ones). It
// trusts the root, the certificate below it and the site certificate of each chain that accepted
// the site's masthead, tolerates certificate times, and accepts a chain of the site's own site
// certificate (CertificateNotAuthorizedToPublish otherwise). With require-administrator set, a
// chain of 4 (a certificate the site certificate issued) is accepted only from an administrator
// ("Type:" empty or "Administrator") or, on an operator site, from the certificate whose serial is
// the operator number (FileListSignatureAuthorizationDenied otherwise). With the action check, the
// signer's "VYD Action Authorized" must not be FALSE; with an intended site, a signer's "VYD
// Intended Site" must name it when present.
// Ownership: borrows the masthead's state, which must outlive the policy and not change while it
// is used, and the revocation store (PKCS7SignaturePolicy). Threads: one gather.
class FileListSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  // The operator fields count only with require-administrator.
  FileListSignaturePolicy(RevocationStore& revocations, bool requireAdministrator,
                          std::int32_t operatorNumber, bool operatorAllowed, bool actionCheck,
                          UText<UTF8> intendedSite);

  // Must come before use (NoMastheadSignatureAvailable otherwise): a new trusted store of the
  // masthead's accepted chains' roots, certificates below the roots and site certificates,
  // tolerating certificate times. With require-administrator, a masthead whose one accepted chain
  // runs through LegacyRegistrarCertificate also trusts CurrentRegistrarCertificate and
  // CurrentRootCertificate, so lists signed under the current hierarchy are accepted (a trust
  // anchor that cannot be read raises CreateX509Failed).
  void SetMastheadSignatures(const SignatureVerificationState& masthead);

 protected:
  AutoX509Stack BuildChain(X509_STORE* trusted, const VerifiedSigner& signer) override;
  void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) override;
  void AuthorizeChain(const SignerChain& signer) override;

 private:
  bool requireAdministrator_;
  bool operatorAllowed_ = false;
  std::int32_t operatorNumber_ = 0;
  bool actionCheck_;
  const SignatureVerificationState* masthead_ = nullptr;
  CopiedUString<UTF8> intendedSite_;
};

// The trusted store of a masthead's accepted chains: AddTrustedCertificate of each chain's root,
// the certificate below the root and the site certificate, where the chain has them.
void TrustMastheadChains(PKCS7SignaturePolicy& policy, const SignatureVerificationState& masthead);

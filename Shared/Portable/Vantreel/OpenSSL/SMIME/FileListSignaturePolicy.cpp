/*
 * Decides whether the signer of a file list is acceptable, judged by the chains that accepted the
 * site's masthead. SetMastheadSignatures comes first and fills the trusted store; the overrides
 * then build the signer's chain, check its attributes and authorize it, refusing by exception.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/FileListSignaturePolicy.h"

#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/IntendedSite.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/AuthorizedToPublish.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CheckActionAuthorized.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

FileListSignaturePolicy::FileListSignaturePolicy(RevocationStore& revocations,
                                                 bool requireAdministrator,
                                                 std::int32_t operatorNumber, bool operatorAllowed,
                                                 bool actionCheck, UText<UTF8> intendedSite)
    : PKCS7SignaturePolicy(revocations),
      requireAdministrator_(requireAdministrator),
      actionCheck_(actionCheck),
      intendedSite_(intendedSite) {
  // Otherwise the fields keep false and 0, so an operator number passed without the administrator
  // rule has no effect.
  if (requireAdministrator) {
    operatorAllowed_ = operatorAllowed;
    operatorNumber_ = operatorNumber;
  }
}

void TrustMastheadChains(PKCS7SignaturePolicy& policy, const SignatureVerificationState& masthead) {
  for (std::size_t index = 0; index < masthead.AcceptedChainCount(); ++index) {
    const stack_st_X509* chain = masthead.AcceptedChain(index);
    for (X509* certificate : {ChainRootCertificate(chain), ChainCertificateBelowRoot(chain),
                              ChainCertificateTwoBelowRoot(chain)}) {
      // A chain too short to have one of the three positions adds just those it has.
      if (certificate != nullptr) {
        policy.AddTrustedCertificate(certificate);
      }
    }
  }
}

void FileListSignaturePolicy::SetMastheadSignatures(const SignatureVerificationState& masthead) {
  // Starts from a new store, so certificates trusted for an earlier masthead do not carry over.
  ResetTrustedStore();
  masthead_ = &masthead;
  TrustMastheadChains(*this, masthead);
  TolerateCertificateTimes();
  // Exactly one accepted chain is needed: with two, nothing is added even if one of them runs
  // through the legacy registrar.
  if (requireAdministrator_ && masthead.AcceptedChainCount() == 1) {
    X509* belowRoot = ChainCertificateBelowRoot(masthead.AcceptedChain(0));
    if (belowRoot != nullptr && X509_cmp(belowRoot, LegacyRegistrarCertificate().Get()) == 0) {
      AddTrustedCertificate(CurrentRegistrarCertificate().Get());
      AddTrustedCertificate(CurrentRootCertificate().Get());
    }
  }
}

AutoX509Stack FileListSignaturePolicy::BuildChain(X509_STORE* trusted,
                                                  const VerifiedSigner& signer) {
  if (masthead_ == nullptr) {
    throw NoMastheadSignatureAvailable();  // the store is still empty: say why
  }
  return PKCS7SignaturePolicy::BuildChain(trusted, signer);
}

void FileListSignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) {
  // The false lets a signer without the attribute pass; one that says FALSE is refused.
  if (actionCheck_) {
    CheckActionAuthorized(signerInfo, false);
  }
  if (intendedSite_.Length() != 0) {
    CheckIntendedSite(signerInfo, intendedSite_.Text(), false);
  }
}

void FileListSignaturePolicy::AuthorizeChain(const SignerChain& signer) {
  if (masthead_ == nullptr) {
    throw NoMastheadSignatureAvailable();
  }
  RequireAuthorizedToPublish(*masthead_, signer.chain);
  // In a chain of 3 the signer is the site certificate itself, which the call above has matched,
  // so the role rules concern only certificates issued below it.
  if (!requireAdministrator_ || sk_X509_num(signer.chain) == 3) {
    return;
  }
  if (operatorAllowed_) {
    const std::int32_t serial = CertificateSerialNumber(signer.signerCertificate);
    // Serials of 0 or less never match, so an operator number left at 0 admits nobody. With
    // operator number 12, serial 12 is accepted here, while serial 13 goes on to the administrator
    // check.
    if (serial > 0 && serial == operatorNumber_) {
      return;
    }
  }
  if (!IsAdministratorOrUntyped(signer.signerCertificate)) {
    throw FileListSignatureAuthorizationDenied();
  }
}

#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationPolicy.h"

class RevocationStore;

// The policy for the report-encryption certificate that the action-site masthead carries: only
// the masthead's own site certificate may revoke it. Built from the accepted chains of the
// masthead's signature (root last): the roots, the certificates below them and the site
// certificates two below them become a trusted store that tolerates certificate times, and the
// site certificates are remembered.
// Ownership: owns its store and certificates; borrows the revocation store. Threads: the thread
// that asks the revocation store.
class EncryptionCertificateRevocationPolicy : public IndirectRevocationPolicy {
 public:
  EncryptionCertificateRevocationPolicy(const std::vector<const stack_st_X509*>& acceptedChains,
                                        RevocationStore& store);

  // False without supporting certificates or a signer among them (FindCRLSigner); else the
  // signer's chain is built in the policy's store (any purpose, the supporting certificates as
  // untrusted ones) and checked against the revocation store, failures propagating; true only
  // when that chain has exactly three certificates (the signer is a site certificate) and the
  // signer's subject equals a remembered site certificate's (CompareX509NamesWithEquivalents).
  bool Check(X509* certificate, X509_CRL* crl) override;

 private:
  AutoX509_STORE trusted_;
  AutoX509Stack siteCertificates_;
  RevocationStore& store_;
};

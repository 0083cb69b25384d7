#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationPolicy.h"

class RevocationStore;

// The policy of the revoked-computers list ("ComputersRevoked.crl" and the lists signed content
// carries): a CRL's indirect list may revoke a certificate when the CRL's signer is among the
// CRL's own supporting certificates and chains, with any purpose, to the trusted store with no
// revoked certificate.
// Ownership: borrows the trusted store and the revocation store, which must outlive it.
// Threads: the thread that asks the revocation store.
class ComputersRevokedPolicy : public IndirectRevocationPolicy {
 public:
  ComputersRevokedPolicy(X509_STORE* trusted, RevocationStore& store) noexcept
      : trusted_(trusted), store_(store) {}

  // False without supporting certificates or without a signer among them (FindCRLSigner); else
  // the signer's chain is built in the trusted store with the supporting certificates as
  // untrusted ones (BuildCertificateChain, any purpose) and checked against the revocation store
  // (CheckNotRevoked); their failures propagate. True when both pass.
  bool Check(X509* certificate, X509_CRL* crl) override;

 private:
  X509_STORE* trusted_;
  RevocationStore& store_;
};

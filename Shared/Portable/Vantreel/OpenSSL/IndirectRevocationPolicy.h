#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// Whether a policy accepts that the indirect revocation list carried by a CRL revokes a
// certificate, that is, whether the CRL's signer is entitled to revoke it. The revocation store
// asks it with its lock held, after the list was found to name the certificate.
// Threads: called on the thread that asks the store.
class IndirectRevocationPolicy {
 public:
  virtual ~IndirectRevocationPolicy() = default;
  // True when the CRL's list may revoke the certificate; a failure raised here makes the store
  // skip this CRL and try the next.
  virtual bool Check(X509* certificate, X509_CRL* crl) = 0;
};

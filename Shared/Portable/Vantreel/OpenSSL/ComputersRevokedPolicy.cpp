/*
 * Accepts a CRL's indirect revocations exactly when VerifiedCRLSignerChain yields a non-empty
 * chain for its signer.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ComputersRevokedPolicy.h"

#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"

bool ComputersRevokedPolicy::Check(X509*, X509_CRL* crl) {
  return VerifiedCRLSignerChain(crl, trusted_, store_).Count() != 0;
}

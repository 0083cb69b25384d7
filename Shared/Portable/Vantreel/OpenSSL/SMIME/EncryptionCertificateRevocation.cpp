/*
 * Judges an encryption certificate against the chains that accepted the masthead carrying it. The
 * policy is built for this one check and dropped after it; a normal return means nothing was
 * raised.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptionCertificateRevocation.h"

#include "Shared/Portable/Vantreel/OpenSSL/EncryptionCertificateRevocationPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

void CheckEncryptionCertificateRevocation(X509* certificate,
                                          const SignatureVerificationState& masthead,
                                          RevocationStore& store) {
  EncryptionCertificateRevocationPolicy policy(masthead.AcceptedChains(), store);
  CheckIndirectRevocation(certificate, policy, store);
}

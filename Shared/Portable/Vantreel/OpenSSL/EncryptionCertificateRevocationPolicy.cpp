/*
 * Lets a CRL revoke only when its signer carries the subject of a site certificate from the
 * accepted chains. The constructor gathers the trust anchors and the site certificates; Check then
 * builds the signer's chain against them and compares subjects. The certificate to be revoked
 * plays no part in the decision.
 */
#include "Shared/Portable/Vantreel/OpenSSL/EncryptionCertificateRevocationPolicy.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"

EncryptionCertificateRevocationPolicy::EncryptionCertificateRevocationPolicy(
    const std::vector<const stack_st_X509*>& acceptedChains, RevocationStore& store)
    : trusted_(NewX509Store()), siteCertificates_(NewX509Stack()), store_(store) {
  X509_STORE_set_verify_cb(trusted_.Get(), &TolerateTimesCallback);
  for (const stack_st_X509* chain : acceptedChains) {
    // Positions missing from a short chain come back null and are skipped.
    for (X509* certificate : {ChainRootCertificate(chain), ChainCertificateBelowRoot(chain),
                              ChainCertificateTwoBelowRoot(chain)}) {
      if (certificate != nullptr) {
        trusted_.AddCertificateIfAbsent(certificate);
      }
    }
    if (X509* site = ChainCertificateTwoBelowRoot(chain)) {
      siteCertificates_.Push(site);
    }
  }
}

bool EncryptionCertificateRevocationPolicy::Check(X509*, X509_CRL* crl) {
  const AutoX509Stack chain = VerifiedCRLSignerChain(crl, trusted_.Get(), store_);
  // Three certificates mean signer, intermediate and root; an empty chain from a failed signer
  // lookup is also turned away here.
  if (chain.Count() != 3) {
    return false;
  }
  const X509_NAME* signerSubject = X509_get_subject_name(chain.At(0));
  for (std::size_t i = 0; i < siteCertificates_.Count(); ++i) {
    // Subjects are compared, not whole certificates, so a site certificate renewed under the same
    // name still qualifies.
    if (CompareX509NamesWithEquivalents(signerSubject,
                                        X509_get_subject_name(siteCertificates_.At(i))) == 0) {
      return true;
    }
  }
  return false;
}

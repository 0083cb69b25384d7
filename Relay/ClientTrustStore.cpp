/*
 * Turns the signer chains of the action-site masthead into trust for client connections and judges
 * each client certificate against it. The same certificates go to two places: the X509 store,
 * where chains must end, and a stack that is offered as intermediates while a chain is built.
 * TrustActionSiteSigners replaces both, and VerifyClientCertificate only reads them.
 */
#include "Relay/ClientTrustStore.h"

#include <openssl/x509_vfy.h>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

void ClientTrustStore::TrustActionSiteSigners() {
  trustedCertificates_ = NewX509Store();
  // The callback belongs to this store object, so a newly made store needs it set again; without
  // it an expired certificate would fail the chain.
  X509_STORE_set_verify_cb(trustedCertificates_.Get(), &TolerateTimesCallback);
  mastheadCertificates_ = NewX509Stack();
  MastheadRecord masthead;
  ReadMastheadFile(masthead, ActionSiteMastheadPath(), kActionSiteMastheadKinds, revocations_);
  for (const stack_st_X509* chain : masthead.Signatures().AcceptedChains()) {
    TrustSignerChain(chain, trustedCertificates_, mastheadCertificates_);
  }
}

void ClientTrustStore::TrustSignerChain(const stack_st_X509* chain, AutoX509_STORE& store,
                                        AutoX509Stack& stack) {
  for (X509* certificate : {ChainRootCertificate(chain), ChainCertificateBelowRoot(chain),
                            ChainCertificateTwoBelowRoot(chain)}) {
    // A chain shorter than three has no certificate at the missing levels.
    if (certificate != nullptr) {
      store.AddCertificateIfAbsent(certificate);
      // The stack takes repeats: two chains of three that share only their root leave five
      // certificates in the store and six here, and TrustedCount gives six.
      stack.Push(certificate);
    }
  }
}

bool ClientTrustStore::VerifyClientCertificate(AcceptedSocket& connection) {
  ++verifications_;
  const AutoX509 peer = connection.PeerCertificate();
  if (!peer) {
    return false;
  }
  if (!revocations_.IsEmpty() &&
      IsRevokedThroughComputersRevokedList(peer.Get(), trustedCertificates_.Get(), revocations_)) {
    return false;
  }
  // A copy, because the client's own certificates are added next and must not stay in the shared
  // stack for later connections.
  AutoX509Stack untrusted = CopyX509Stack(mastheadCertificates_.Get());
  untrusted.PushAll(connection.PeerCertificateChain());
  try {
    // What the client sent can only link its certificate to the store, never anchor the chain.
    BuildCertificateChain(trustedCertificates_.Get(), peer.Get(), untrusted.Get(),
                          kAnyPurpose);
  } catch (const X509VerifyGenericError&) {
    return false;
  }
  return true;
}

#pragma once
#include <atomic>
#include <cstddef>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class AcceptedSocket;
class RevocationStore;

// The certificates that an authenticating relay trusts for its clients' certificates: of each
// signer chain of the action-site masthead the root and the two certificates below it, those the
// chain has, each once in the store (which tolerates validity dates: clients keep certificates
// past them) and on the stack. Made empty (trusting nothing) for a relay that does not
// authenticate; TrustActionSiteSigners fills it once, before the server that is given it pumps.
// Ownership: owns the store and the stack; borrows the revocation store, which outlives it.
// Threads: filled on the service thread; verified from the pump thread (the verification count is
// atomic).
class ClientTrustStore {
 public:
  explicit ClientTrustStore(RevocationStore& revocations) : revocations_(revocations) {}
  ClientTrustStore(const ClientTrustStore&) = delete;
  ClientTrustStore& operator=(const ClientTrustStore&) = delete;

  // Reads the action-site masthead (ReadMastheadFile at ActionSiteMastheadPath, over the revocation
  // store) and trusts the signers of each of its accepted chains (TrustSignerChain). Raises what
  // the masthead's reading raises, and what TrustSignerChain raises.
  void TrustActionSiteSigners();

  // Whether the connection's client certificate is valid: present, not revoked through the
  // computers-revoked list (when the revocation store holds anything), and chaining to
  // the trusted certificates with the masthead's and the client's own as intermediates.
  bool VerifyClientCertificate(AcceptedSocket& connection);

  // Adds of a signer chain (signer first, root last) the root and the two certificates below it,
  // those the chain has, to the store unless an equal one is there, and pushes each onto the
  // stack: a chain shorter than three leaves no empty entry. Raises AddToX509_STORE_Failed,
  // PushX509Failed.
  static void TrustSignerChain(const stack_st_X509* chain, AutoX509_STORE& store,
                               AutoX509Stack& stack);

  // The trusted certificates.
  std::size_t TrustedCount() const noexcept { return mastheadCertificates_.Count(); }
  // The client certificates verified so far (VerifyClientCertificate calls), for tests.
  std::size_t VerificationCountForTest() const noexcept { return verifications_.load(); }

 private:
  RevocationStore& revocations_;
  AutoX509_STORE trustedCertificates_;
  AutoX509Stack mastheadCertificates_;
  std::atomic<std::size_t> verifications_{0};
};

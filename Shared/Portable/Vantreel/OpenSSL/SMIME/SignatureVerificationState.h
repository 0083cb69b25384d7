#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/VerifiedSigner.h"

class CaughtException;
class HashSet;
class RevocationStore;
class SignatureAcceptancePolicy;

// The signatures of one signed message and the verdict on them. A message is read in this order:
// Clear; AddSignature for each PKCS#7 structure of its signature part; VerifySignatures with the
// digests of its signed part; AuthorizeSigners with the content's policy; RequireAcceptedSignature,
// which returns or raises. SignedMessageMaker does the first three.
// A signer's failure never stops the others: every failure is captured and the latest one becomes
// the state's rejection, reported only when no signer is accepted.
// Ownership: owns its signatures, the accepted chains and the rejection; VerifiedSigner records
// point into the signatures. A copy duplicates the signatures (and re-points its records into the
// copies), shares the accepted chains' certificates and starts without a rejection, so it outlives
// the original (a masthead keeps one for the policies of later reads). Requires OpenSSL start-up.
// Threads: the thread that reads the message; a filled state may be read by several.
class SignatureVerificationState {
 public:
  SignatureVerificationState();
  // DuplicatePKCS7Failed when a signature cannot be copied.
  SignatureVerificationState(const SignatureVerificationState& other);
  SignatureVerificationState& operator=(const SignatureVerificationState&) = delete;
  ~SignatureVerificationState();

  // Empties the signatures, the verified signers and the accepted chains; a rejection stays.
  void Clear() noexcept;
  // Keeps one structure read from a signature part: a null one is ignored, and one that is not a
  // detached signed structure is freed without a failure. The CRLs a kept signature carries are
  // merged into the reading's revocation store first, with its certificates as candidate issuers
  // (MergeSignatureCRLs; its failures pass out).
  void AddSignature(AutoPKCS7 signature, RevocationStore& revocations);
  // Verifies every signer of every signature, in order, against the digests of the signed part:
  // the verified signers are replaced. Each signer info is tried with every certificate of its
  // signature that matches its issuer and serial. A signer whose digest the set did not compute is
  // skipped silently; one whose digest the signature list of AuthorizedDigestAlgorithms does not
  // allow is skipped with NoAuthorizedDigestAlgorithm as the rejection; one whose signature does
  // not verify (PKCS7SignatureVerifyFailed) or whose multiple-signatures attributes name a missing
  // or altered signature (VerifyMultiSignaturesFailed, CheckMultipleSignatures) gives its failure
  // as the rejection.
  void VerifySignatures(const HashSet& digests);
  // Runs each verified signer through the policy when it is a PKCS7SignaturePolicy (nothing
  // happens otherwise): the accepted chains are replaced by those it returns; a failure becomes
  // the rejection and the next signer is tried.
  void AuthorizeSigners(SignatureAcceptancePolicy& policy);
  // Returns when a signer verified and a chain was accepted. Otherwise raises NoAuthorizedSignature
  // holding the rejection as its cause (the rejection is taken out of the state), else
  // NoVerifiedSignature when no signer verified, else NoAuthorizedSignature without cause.
  void RequireAcceptedSignature();

  std::size_t SignatureCount() const noexcept { return signatures_.size(); }
  // The signature at the index, in the order added (borrowed).
  PKCS7* Signature(std::size_t index) const noexcept { return signatures_[index].Get(); }
  const std::vector<VerifiedSigner>& VerifiedSigners() const noexcept { return verified_; }
  // The accepted chains, one per accepted signer, each from the signer to the root (borrowed).
  std::size_t AcceptedChainCount() const noexcept { return accepted_.size(); }
  const stack_st_X509* AcceptedChain(std::size_t index) const noexcept {
    return accepted_[index].Get();
  }
  std::vector<const stack_st_X509*> AcceptedChains() const;
  // The latest failure kept, or null.
  const CaughtException* Rejection() const noexcept { return rejection_.get(); }

 private:
  // Where a verified signer's pointers point: its signature, signer info and certificate.
  struct Position {
    std::size_t signature;
    int signerInfo;
    int certificate;
  };

  void VerifySigner(std::size_t signature, int signerInfo, int certificate, const HashSet& digests);
  void Reject(std::unique_ptr<CaughtException> failure) noexcept;

  std::vector<AutoPKCS7> signatures_;
  std::vector<VerifiedSigner> verified_;
  std::vector<Position> positions_;  // one per verified signer
  std::vector<AutoX509Stack> accepted_;
  std::unique_ptr<CaughtException> rejection_;
};

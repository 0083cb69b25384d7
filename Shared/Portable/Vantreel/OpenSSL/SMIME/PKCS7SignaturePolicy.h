#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureAcceptancePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/VerifiedSigner.h"

// What AuthorizeChain decides on: a verified signer with the chain built for it (borrowed, valid
// during the call).
struct SignerChain {
  X509* signerCertificate;
  stack_st_X509* certificates;  // those the signature carries
  PKCS7_SIGNER_INFO* signerInfo;
  const stack_st_X509* chain;  // from the signer to the root
};

// A policy for PKCS#7 signatures: it owns a trusted store, builds each verified signer's chain in
// it, checks the chain against the revocation store it is given and asks the subclass whether the
// chain may sign this content. Requires OpenSSL start-up. Ownership: owns the trusted store;
// borrows the revocation store, which outlives it. Threads: one reader at a time (a policy belongs
// to one gather).
class PKCS7SignaturePolicy : public virtual SignatureAcceptancePolicy {
 public:
  // An empty trusted store (NewX509_STORE_Failed).
  explicit PKCS7SignaturePolicy(RevocationStore& revocations);
  ~PKCS7SignaturePolicy() override;
  PKCS7SignaturePolicy(const PKCS7SignaturePolicy&) = delete;
  PKCS7SignaturePolicy& operator=(const PKCS7SignaturePolicy&) = delete;

  // The accepted chain of the signer, or a failure: CheckSignerInfo, BuildChain in the trusted
  // store, CheckNotRevoked against the revocation store (CertificateRevoked), then
  // AuthorizeChain. The first call registers the captures of the policies' failures, so that they
  // keep their type as a verification state's rejection.
  AutoX509Stack AuthorizeSigner(const VerifiedSigner& signer);

  // Adds the certificate unless the store already holds an equal one.
  void AddTrustedCertificate(X509* certificate);
  // Replaces the store by a new empty one with the old one's verify callback.
  void ResetTrustedStore();
  // Makes the store tolerate certificates that are not yet or no longer valid
  // (TolerateTimesCallback): signed content outlives its signers' certificates, and revocation is
  // the way a signer is withdrawn.
  void TolerateCertificateTimes();
  X509_STORE* TrustedStore() const noexcept { return trusted_.Get(); }
  RevocationStore& Revocations() override { return revocations_; }

 protected:
  // The signer's verified chain (signer first, root last): BuildCertificateChain with the S/MIME
  // signing purpose, the signature's certificates as untrusted ones. NoTrustedCertificates without
  // a store; the X509VerifyError family when libcrypto refuses the chain.
  virtual AutoX509Stack BuildChain(X509_STORE* trusted, const VerifiedSigner& signer);
  // Checks of the signer info before its chain is built; none here.
  virtual void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo);
  // Returns when the chain may sign the content, else raises the subclass's refusal.
  virtual void AuthorizeChain(const SignerChain& signer) = 0;

 private:
  AutoX509_STORE trusted_;
  RevocationStore& revocations_;
};

#pragma once

class RevocationStore;

// What decides which signers of signed content are accepted. Every policy derives from it
// virtually, so a policy is passed around as a SignatureAcceptancePolicy and recognised by its
// dynamic type: SignatureVerificationState::AuthorizeSigners runs the signers through a
// PKCS7SignaturePolicy and ignores any other.
class SignatureAcceptancePolicy {
 public:
  virtual ~SignatureAcceptancePolicy() = default;
  // The revocation store of the reading under this policy: the CRLs that its signatures carry are
  // merged into it, and the signers' chains are checked against it (borrowed; it outlives the
  // policy).
  virtual RevocationStore& Revocations() = 0;
};

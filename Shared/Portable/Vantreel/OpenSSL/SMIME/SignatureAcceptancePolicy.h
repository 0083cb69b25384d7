#pragma once

// What decides which signers of signed content are accepted. Every policy derives from it
// virtually, so a policy is passed around as a SignatureAcceptancePolicy and recognised by its
// dynamic type: SignatureVerificationState::AuthorizeSigners runs the signers through a
// PKCS7SignaturePolicy and ignores any other.
class SignatureAcceptancePolicy {
 public:
  virtual ~SignatureAcceptancePolicy() = default;
};

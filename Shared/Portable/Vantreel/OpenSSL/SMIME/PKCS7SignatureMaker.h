#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

class RevocationStore;
class SignatureVerificationState;

// Collects the decoded bytes of a signature part and, at End, hands the PKCS#7 structure they
// encode to a verification state (SignatureVerificationState::AddSignature keeps it when it is a
// detached signed structure, its CRLs merged into the revocation store). Bytes that do not decode
// are dropped without a failure: the state then lacks that signature. May be begun again.
// Ownership: borrows the state and the revocation store, which must outlive the maker; owns its
// memory BIO between Begin and End. Threads: the message's reader.
class PKCS7SignatureMaker : public DataReceiver {
 public:
  PKCS7SignatureMaker() noexcept = default;
  void SetState(SignatureVerificationState& state, RevocationStore& revocations) noexcept {
    state_ = &state;
    revocations_ = &revocations;
  }

  // A new memory BIO (NewBIOFailed).
  void Begin() override;
  // Appends (BIOWriteFailed).
  void Write(const char* begin, const char* end) override;
  // Decodes and hands over; the BIO is freed whatever happens.
  void End() override;

 private:
  SignatureVerificationState* state_ = nullptr;
  RevocationStore* revocations_ = nullptr;
  SingleBIO memory_;
};

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureMaker.h"

class RevocationStore;
class SignatureVerificationState;

// Reads one S/MIME signed message (from a MessageMaker) into a verification state and a content
// receiver, the first three steps of every signed input:
// - Begin clears the state (SignatureVerificationState::Clear);
// - the Content-Type field is read; every other field of the outer message is ignored;
// - Body: a message that is not multipart/signed raises NotASignedMessage. Otherwise the body is
//   cut at its boundary: the first part's lines go to the content receiver (a MessageMaker reads
//   it as an entity with its own header fields) and, joined by CR LF, into digests of the
//   algorithms that "micalg" names; every later part is read as a signature part whose PKCS#7
//   structure is added to the state (SignatureMaker), the CRLs it carries merged into the
//   revocation store of the reading (the policy's, SignatureAcceptancePolicy::Revocations);
// - End verifies the signatures over those digests (SignatureVerificationState::VerifySignatures).
// The reader then calls AuthorizeSigners with its policy and RequireAcceptedSignature. A signer
// whose digest "micalg" does not name is not verified (NoVerifiedSignature at the end). Failures of
// the content receiver pass unchanged. May be begun again.
// Ownership: borrows the state, the content receiver and the revocation store, which must outlive
// it. Not copyable. Threads: the reader's.
class SignedMessageMaker : public MessageReceiver {
 public:
  SignedMessageMaker();
  SignedMessageMaker(SignatureVerificationState& state, LineReceiver& content,
                     RevocationStore& revocations);
  SignedMessageMaker(const SignedMessageMaker&) = delete;
  SignedMessageMaker& operator=(const SignedMessageMaker&) = delete;

  void SetUp(SignatureVerificationState& state, LineReceiver& content,
             RevocationStore& revocations) noexcept;

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

  // The signed part's offsets in the message, once it has ended.
  std::uint64_t ContentBegin() const noexcept { return splitter_.ContentBegin(); }
  std::uint64_t ContentEnd() const noexcept { return splitter_.ContentEnd(); }

 private:
  SignatureVerificationState* state_ = nullptr;
  LineReceiver* content_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  HashSet digests_;
  SignatureMaker signatureMaker_;
  MessageMaker signatureMessages_;
  SignatureSplitter splitter_;
  MultipartSplitter parts_;
};

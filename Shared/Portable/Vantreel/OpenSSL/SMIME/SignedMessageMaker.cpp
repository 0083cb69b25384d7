/*
 * Reads a signed message in one pass, connecting its receivers when the body is about to start.
 * Lines go through the multipart splitter to the signature splitter, which serves the content
 * receiver, the digests and the signature reader. SetUp must precede Begin, which already uses the
 * state.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignedMessageMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

SignedMessageMaker::SignedMessageMaker() : signatureMessages_(signatureMaker_) {
  contentTypeMaker_.SetTarget(contentType_);
}

SignedMessageMaker::SignedMessageMaker(SignatureVerificationState& state, LineReceiver& content,
                                       RevocationStore& revocations)
    : SignedMessageMaker() {
  SetUp(state, content, revocations);
}

void SignedMessageMaker::SetUp(SignatureVerificationState& state, LineReceiver& content,
                               RevocationStore& revocations) noexcept {
  state_ = &state;
  content_ = &content;
  signatureMaker_.SetState(state, revocations);
}

void SignedMessageMaker::Begin(std::uint64_t) {
  state_->Clear();
  contentType_.Reset();
}

DataReceiver& SignedMessageMaker::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  return IgnoreDataReceiver::Instance();
}

LineReceiver& SignedMessageMaker::Body(std::uint64_t) {
  if (contentType_.Code() != kMediaTypeMultipartSigned) {
    throw NotASignedMessage();
  }
  // The algorithms and the boundary come from the Content-Type field, so they can be set only now,
  // and must be set before the first body line arrives.
  digests_.SetAlgorithms(contentType_.MicAlg());
  splitter_.SetUp(*content_, digests_, signatureMessages_);
  parts_.SetBoundary(splitter_, contentType_.Boundary());
  return parts_;
}

// Verification waits for the end because the signatures come after the part they sign.
void SignedMessageMaker::End(std::uint64_t) { state_->VerifySignatures(digests_); }

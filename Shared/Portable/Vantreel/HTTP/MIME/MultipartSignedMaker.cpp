/*
 * Maps parts to signed content and signatures by position alone, without looking at their headers.
 * Begin restarts the count.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedMaker.h"

void MultipartSignedMaker::SetUp(MultipartSignedReceiver& target,
                                 const HashAlgorithmSet& algorithms) {
  target_ = &target;
  algorithms_ = algorithms;
}

void MultipartSignedMaker::Begin(std::uint64_t) {
  firstPart_ = true;
  target_->Begin();
}

LineReceiver& MultipartSignedMaker::Part(std::uint64_t) {
  return firstPart_ ? target_->Content(algorithms_) : target_->Signature();
}

// Cleared when the content ends, so the next Part call asks for a signature.
void MultipartSignedMaker::EndPart(std::uint64_t) { firstPart_ = false; }

void MultipartSignedMaker::End(std::uint64_t) { target_->End(); }

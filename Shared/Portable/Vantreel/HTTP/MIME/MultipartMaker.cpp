/*
 * Routes the lines of a body to one current receiver, which the boundary calls replace. Lines
 * enter at the inner boundary maker, come back to this object as boundary events, and go on to the
 * target's parts or to the ignoring receiver.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"

LineReceiver& MultipartMaker::SetUp(UText<UTF8> boundary, MultipartReceiver& target) noexcept {
  target_ = &target;
  boundaries_.SetUp(*this, boundary);
  return boundaries_;
}

void MultipartMaker::Begin(std::uint64_t offset) {
  partOpen_ = false;
  current_ = &IgnoreLineReceiver::Instance();
  target_->Begin(offset);
}

void MultipartMaker::EndCurrent(std::uint64_t offset) {
  LineReceiver* const current = current_;
  current_ = &IgnoreLineReceiver::Instance();
  current->End(offset);
  // The preamble and epilogue also pass here, but have no EndPart.
  if (partOpen_) {
    partOpen_ = false;
    target_->EndPart(offset);
  }
}

void MultipartMaker::PartBoundary(std::uint64_t start, std::uint64_t end) {
  // The old part ends before the delimiter's break and the new one starts after its line.
  EndCurrent(start);
  LineReceiver& part = target_->Part(end);
  current_ = &part;
  partOpen_ = true;
  part.Begin(end);
}

void MultipartMaker::CloseBoundary(std::uint64_t start, std::uint64_t) { EndCurrent(start); }

void MultipartMaker::End(std::uint64_t total) {
  EndCurrent(total);
  target_->End(total);
}

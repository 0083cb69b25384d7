/*
 * Runs each written block through the attached filter into the caller's window; successive writes
 * continue where the window's position was left.
 */
#include "Shared/Portable/Vantreel/Data/BufferFiller.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"

void BufferFiller::Begin() {
  if (window_ != nullptr) {
    window_->position = start_;
  }
}

void BufferFiller::Write(const char* begin, const char* end) {
  if (!IsAttached()) {
    throw NullBufferFiller();
  }
  filter_->FilterRange(UText<UTF8>(begin, end), *window_);
}

void BufferFiller::End() {
  window_ = nullptr;
  start_ = nullptr;
  filter_ = nullptr;
}

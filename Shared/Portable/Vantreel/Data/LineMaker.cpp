/*
 * Alternates between scanning for a break byte and holding one until the next byte or End settles
 * its length. offset_ counts only bytes already reported, so a held byte is not yet in it.
 */
#include "Shared/Portable/Vantreel/Data/LineMaker.h"

#include "Shared/Portable/Vantreel/Text/WordScan.h"

namespace {
bool IsBreakByte(char byte) { return byte == '\r' || byte == '\n'; }
}  // namespace

void LineMaker::Begin() {
  offset_ = 0;
  pendingBreak_ = 0;
  target_->Begin(0);
}

void LineMaker::Write(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) {
    if (pendingBreak_ != 0) {
      std::uint64_t length = 1;
      // CR LF CR from offset 0 reports a break from 0 to 2, then holds the second CR.
      if (IsBreakByte(*p) && *p != pendingBreak_) {
        length = 2;
        ++p;
      }
      pendingBreak_ = 0;
      target_->LineBreak(offset_, offset_ + length);
      offset_ += length;
      continue;
    }
    const char* run = p;
    p = FindLineBreak(p, end);
    if (p > run) {
      target_->Text(UText<UTF8>(run, p));
      offset_ += static_cast<std::uint64_t>(p - run);
    }
    if (p < end) {
      pendingBreak_ = *p++;
    }
  }
}

void LineMaker::End() {
  if (pendingBreak_ != 0) {
    pendingBreak_ = 0;
    target_->LineBreak(offset_, offset_ + 1);
    ++offset_;
  }
  target_->End(offset_);
}

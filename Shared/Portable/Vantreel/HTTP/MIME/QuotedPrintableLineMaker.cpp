/*
 * Passes each line through two holding places, one for blanks and one for a cut escape, into a
 * small output buffer. Text empties that buffer before it returns, while held blanks and a pending
 * escape survive to the next piece. Both are settled at a line break or End.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/QuotedPrintableLineMaker.h"

void QuotedPrintableLineMaker::Begin(std::uint64_t startOffset) {
  blankCount_ = 0;
  escape_.Clear();
  outputLength_ = 0;
  target_->Begin(startOffset);
}

void QuotedPrintableLineMaker::Put(char byte) {
  if (outputLength_ == sizeof output_) {
    Flush();
  }
  output_[outputLength_++] = byte;
}

void QuotedPrintableLineMaker::PutHeldBlanks() {
  for (std::size_t i = 0; i < blankCount_; ++i) {
    Put(blanks_[i]);
  }
  blankCount_ = 0;
}

void QuotedPrintableLineMaker::Flush() {
  if (outputLength_ != 0) {
    const std::size_t length = outputLength_;
    outputLength_ = 0;
    target_->Text(UText<UTF8>(output_, output_ + length));
  }
}

void QuotedPrintableLineMaker::Text(UText<UTF8> piece) {
  const auto put = [this](char byte) { Put(byte); };
  for (const char byte : piece.View()) {
    if (escape_.IsPending() && escape_.Take(byte, put)) {
      continue;
    }
    if (byte == ' ' || byte == '\t') {
      // With 81 blanks at the end of a line, the first 80 are written here and only the last is
      // dropped.
      if (blankCount_ == kHeldBlanks) {
        PutHeldBlanks();
      }
      blanks_[blankCount_++] = byte;
      continue;
    }
    // Must come before the byte itself is handled, to keep the blanks in front of it.
    PutHeldBlanks();
    if (byte == '=') {
      escape_.Start();
    } else {
      Put(byte);
    }
  }
  Flush();
}

void QuotedPrintableLineMaker::EndLine() {
  // Released before Flush, so that a lone "=" still goes out ahead of the break.
  escape_.Release([this](char byte) { Put(byte); });
  blankCount_ = 0;
  Flush();
}

void QuotedPrintableLineMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  EndLine();
  target_->LineBreak(breakStart, breakEnd);
}

void QuotedPrintableLineMaker::End(std::uint64_t totalLength) {
  EndLine();
  target_->End(totalLength);
}

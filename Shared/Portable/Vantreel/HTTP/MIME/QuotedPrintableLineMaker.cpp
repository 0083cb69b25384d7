#include "Shared/Portable/Vantreel/HTTP/MIME/QuotedPrintableLineMaker.h"

namespace {

// The value of a hexadecimal digit, or -1.
int HexValue(char byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  return -1;
}

}  // namespace

void QuotedPrintableLineMaker::Begin(std::uint64_t startOffset) {
  blankCount_ = 0;
  escapeLength_ = 0;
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
  for (const char byte : piece.View()) {
    if (escapeLength_ != 0) {
      if (HexValue(byte) >= 0) {
        if (escapeLength_ == 1) {
          escape_[escapeLength_++] = byte;
        } else {
          escapeLength_ = 0;
          Put(static_cast<char>(HexValue(escape_[1]) * 16 + HexValue(byte)));
        }
        continue;
      }
      for (std::size_t i = 0; i < escapeLength_; ++i) {
        Put(escape_[i]);
      }
      escapeLength_ = 0;
    }
    if (byte == ' ' || byte == '\t') {
      if (blankCount_ == kHeldBlanks) {
        PutHeldBlanks();
      }
      blanks_[blankCount_++] = byte;
      continue;
    }
    PutHeldBlanks();
    if (byte == '=') {
      escape_[0] = byte;
      escapeLength_ = 1;
    } else {
      Put(byte);
    }
  }
  Flush();
}

void QuotedPrintableLineMaker::EndLine() {
  for (std::size_t i = 0; i < escapeLength_; ++i) {
    Put(escape_[i]);
  }
  escapeLength_ = 0;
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

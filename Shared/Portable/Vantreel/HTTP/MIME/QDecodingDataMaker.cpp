/*
 * Gathers decoded bytes in a small buffer that goes to the target when full and at the end of each
 * Write, so only a cut escape waits between calls.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/QDecodingDataMaker.h"

void QDecodingDataMaker::Begin() {
  escape_.Clear();
  outputLength_ = 0;
  target_->Begin();
}

void QDecodingDataMaker::Put(char byte) {
  if (outputLength_ == sizeof output_) {
    Flush();
  }
  output_[outputLength_++] = byte;
}

void QDecodingDataMaker::Flush() {
  if (outputLength_ != 0) {
    const std::size_t length = outputLength_;
    outputLength_ = 0;
    target_->Write(output_, output_ + length);
  }
}

void QDecodingDataMaker::Write(const char* begin, const char* end) {
  const auto put = [this](char byte) { Put(byte); };
  for (const char* p = begin; p < end; ++p) {
    // On false the byte is still unread and is handled below as ordinary input.
    if (escape_.IsPending() && escape_.Take(*p, put)) {
      continue;
    }
    if (*p == '=') {
      escape_.Start();
    } else {
      // Only a literal "_" becomes a space; "=5F" reaches Put through the escape and stays "_".
      Put(*p == '_' ? ' ' : *p);
    }
  }
  Flush();
}

void QDecodingDataMaker::End() {
  escape_.Release([this](char byte) { Put(byte); });
  Flush();
  target_->End();
}

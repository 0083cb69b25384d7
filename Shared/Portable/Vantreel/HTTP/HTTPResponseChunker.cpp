/*
 * Gathers small writes and sends them on as HTTP chunks, with `filled_` as the only state between
 * calls.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseChunker.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Values/IntegerText.h"

void HTTPResponseChunker::Write(const char* begin, const char* end) {
  const std::size_t length = end > begin ? static_cast<std::size_t>(end - begin) : 0;
  // Strictly less, so `filled_` stays below 1,024 and an empty block always fits: with 1,000
  // gathered, 23 bytes are kept, while 24 leave at once as a chunk of size "400".
  if (length < kBufferBytes - filled_) {
    if (length != 0) {
      std::memcpy(buffer_ + filled_, begin, length);
      filled_ += length;
    }
    return;
  }
  WriteChunk(begin, end);
}

void HTTPResponseChunker::WriteChunk(const char* begin, const char* end) {
  const std::size_t length = end > begin ? static_cast<std::size_t>(end - begin) : 0;
  output_->WriteBytes(FormatHex<UInt64>(filled_ + length)).WriteBytes("\r\n");
  output_->Write(buffer_, buffer_ + filled_);
  output_->Write(begin, begin + length);
  output_->WriteBytes("\r\n");
  filled_ = 0;
}

void HTTPResponseChunker::End() {
  // A chunk of size 0 would end the body early, so an empty buffer writes none.
  if (filled_ != 0) {
    WriteChunk(nullptr, nullptr);
  }
  output_->WriteBytes("0\r\n\r\n");
}

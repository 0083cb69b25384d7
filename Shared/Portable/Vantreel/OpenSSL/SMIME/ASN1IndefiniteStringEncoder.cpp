/*
 * Gathers written bytes in chunk_ and passes them on with a header whenever 1024 are there. The
 * order is SetOutput, Begin, any number of Writes, then End, which sends the rest and the end
 * mark.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/ASN1IndefiniteStringEncoder.h"

#include <algorithm>
#include <cstring>

void ASN1IndefiniteStringEncoder::Begin() {
  // Drops bytes left from a stream that was begun but never ended.
  filled_ = 0;
  output_->Begin();
  static constexpr char kOpen[] = {'\xA0', '\x80'};
  output_->Write(kOpen, kOpen + sizeof kOpen);
}

void ASN1IndefiniteStringEncoder::Write(const char* begin, const char* end) {
  while (end > begin) {
    const std::size_t taken =
        std::min(kChunkBytes - filled_, static_cast<std::size_t>(end - begin));
    std::memcpy(chunk_ + filled_, begin, taken);
    filled_ += taken;
    begin += taken;
    // Flushing at once keeps filled_ below 1024 at the top of the loop, so each round takes at
    // least one byte. 2500 bytes give two full chunks and leave 452 for End.
    if (filled_ == kChunkBytes) {
      WriteChunk();
    }
  }
}

void ASN1IndefiniteStringEncoder::End() {
  if (filled_ > 0) {
    WriteChunk();
  }
  static constexpr char kEndOfContents[] = {'\0', '\0'};
  output_->Write(kEndOfContents, kEndOfContents + sizeof kEndOfContents);
  output_->End();
}

void ASN1IndefiniteStringEncoder::WriteChunk() {
  char header[4] = {'\x04'};
  std::size_t headerBytes = 2;
  // The shortest length form is chosen: 200 bytes give 04 81 C8, 452 give 04 82 01 C4.
  if (filled_ < 0x80) {
    header[1] = static_cast<char>(filled_);
  } else if (filled_ < 0x100) {
    header[1] = '\x81';
    header[2] = static_cast<char>(filled_);
    headerBytes = 3;
  } else {
    header[1] = '\x82';
    header[2] = static_cast<char>(filled_ >> 8);
    header[3] = static_cast<char>(filled_ & 0xFF);
    headerBytes = 4;
  }
  output_->Write(header, header + headerBytes);
  output_->Write(chunk_, chunk_ + filled_);
  filled_ = 0;
}

/*
 * Strips the chunk framing from a string of indefinite length, keeping its state in remaining_ and
 * ended_. AtEnd does all the header parsing; ReadSome calls it first and then passes on bytes of
 * the chunk it found. AtEnd therefore may consume raw bytes, but it reads nothing while chunk
 * bytes remain or once the end was seen.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/ASN1IndefiniteStringDecoder.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

namespace {

unsigned char ReadByte(DataReader& reader) {
  char byte = 0;
  reader.ReadExactly(&byte, &byte + 1);
  return static_cast<unsigned char>(byte);
}

}  // namespace

// A string literal is never null, so its negation is false and the requirement fails on each call.
void ASN1IndefiniteStringDecoder::Rewind() { VYD_REQUIRE(!"an encrypted stream cannot rewind"); }

bool ASN1IndefiniteStringDecoder::AtEnd() {
  while (remaining_ == 0 && !ended_) {
    const unsigned char tag = ReadByte(*raw_);
    if (tag == 0x00) {
      if (ReadByte(*raw_) != 0x00) {
        throw FormatError();
      }
      ended_ = true;
      break;
    }
    if (tag != 0x04) {
      throw FormatError();
    }
    const unsigned char first = ReadByte(*raw_);
    if (first < 0x80) {
      remaining_ = first;
      continue;
    }
    const int count = first & 0x7F;
    // 0x80 gives count 0, the indefinite form; a count above 4 would not fit the 32-bit length.
    if (count == 0 || count > 4) {
      throw FormatError();
    }
    std::uint32_t length = 0;
    for (int index = 0; index < count; ++index) {
      // Big-endian: for 82 04 00 the length becomes 0x04, then 0x0400, which is 1024.
      length = (length << 8) | ReadByte(*raw_);
    }
    remaining_ = length;
  }
  return ended_;
}

void ASN1IndefiniteStringDecoder::ReadSome(MutableByteRange& range) {
  if (range.IsFull() || AtEnd()) {
    return;
  }
  char* const start = range.position;
  MutableByteRange window(range.position,
                          range.position + std::min<std::size_t>(range.Length(), remaining_));
  raw_->ReadSome(window);
  // No bytes alone may be just a short read; it is an error only when the raw reader has also
  // ended.
  if (window.position == start && raw_->AtEnd()) {
    throw NoMoreData();  // the file ends inside a chunk
  }
  remaining_ -= static_cast<std::uint32_t>(window.position - start);
  range.position = window.position;
}

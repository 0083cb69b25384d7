#pragma once
#include <cstring>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The guarded put of filters and formatters: writes into a caller's output range and advances its
// position, raising DataOverflow instead of writing past the end. A correct producer checks for
// room first, so the exception marks a defect or an output range handed over without room.
// Ownership: borrows the range, which must outlive the writer. Threads: one at a time.
class FixedBufferWriter {
 public:
  explicit FixedBufferWriter(MutableByteRange& output) noexcept : output_(output) {}

  // Writes one byte, or raises DataOverflow when the range is full.
  void PutByte(char byte) {
    if (output_.IsFull()) {
      throw DataOverflow();
    }
    *output_.position++ = byte;
  }
  // Writes all the bytes, or raises DataOverflow having written none when they do not all fit.
  void PutBytes(UText<UTF8> bytes) {
    if (bytes.Length() > output_.Length()) {
      throw DataOverflow();
    }
    if (!bytes.IsEmpty()) {
      std::memcpy(output_.position, bytes.begin(), bytes.Length());
      output_.position += bytes.Length();
    }
  }
  std::size_t Room() const noexcept { return output_.Length(); }

 private:
  MutableByteRange& output_;
};

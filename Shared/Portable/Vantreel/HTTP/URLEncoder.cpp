/*
 * Escapes bytes one at a time and keeps unwritten digits in the object, so an escape can be split
 * between two output buffers. Both entry points write those digits before anything else can
 * follow.
 */
#include "Shared/Portable/Vantreel/HTTP/URLEncoder.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"

void URLEncoder::WritePendingDigits(MutableByteRange& output) noexcept {
  // State 2 runs on into state 1 when there is room, so one call can write both digits: 0x2f gives
  // "2", then "f".
  if (state_ == 2 && !output.IsFull()) {
    *output.position++ = HexDigitCharacter(byte_ >> 4);
    state_ = 1;
  }
  if (state_ == 1 && !output.IsFull()) {
    *output.position++ = HexDigitCharacter(byte_ & 0x0F);
    state_ = 0;
  }
}

void URLEncoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  WritePendingDigits(output);
  // A non-zero state here means the output filled up inside an escape; its input byte is already
  // consumed and survives only in byte_.
  while (state_ == 0 && !input.IsEmpty() && !output.IsFull()) {
    const char byte = *input.begin++;
    if (unescaped_->Contains(byte)) {
      *output.position++ = byte;
    } else {
      byte_ = static_cast<std::uint8_t>(byte);
      *output.position++ = '%';
      state_ = 2;
      WritePendingDigits(output);
    }
  }
}

void URLEncoder::Flush(MutableByteRange& output) { WritePendingDigits(output); }

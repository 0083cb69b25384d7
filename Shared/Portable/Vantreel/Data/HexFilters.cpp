/*
 * Converts bytes to hex digits and back in pieces, carrying at most one character between calls in
 * pending_. The encoder holds a low digit that found no room, the decoder a high digit waiting for
 * its partner. The whole-string functions each use a fresh filter, so no digit carries over.
 */
#include "Shared/Portable/Vantreel/Data/HexFilters.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

// The next input byte, which must be a hex digit.
char TakeDigit(ConstByteRange& input) {
  const char digit = *input.begin++;
  // The bad byte has already been consumed when this throws.
  if (!HexDigitCharacters().Contains(digit)) {
    throw InvalidHexDigit();
  }
  return digit;
}

}  // namespace

void HexEncoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  FixedBufferWriter out(output);
  // The held digit goes first to keep the order; without room for it PutByte raises DataOverflow.
  if (pending_ != 0) {
    out.PutByte(pending_);
    pending_ = 0;
  }
  while (!input.IsEmpty() && out.Room() >= 2) {
    const unsigned byte = static_cast<unsigned char>(*input.begin++);
    out.PutByte(HexDigitCharacter(byte >> 4));
    out.PutByte(HexDigitCharacter(byte & 0x0F));
  }
  // With one byte of room, 0x4F writes '4' now and holds 'f'.
  if (!input.IsEmpty() && out.Room() == 1) {
    const unsigned byte = static_cast<unsigned char>(*input.begin++);
    out.PutByte(HexDigitCharacter(byte >> 4));
    pending_ = HexDigitCharacter(byte & 0x0F);
  }
}

void HexEncoder::Flush(MutableByteRange& output) {
  if (pending_ != 0) {
    FixedBufferWriter(output).PutByte(pending_);
    pending_ = 0;
  }
}

void HexDecoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  if (pending_ == 0) {
    if (input.IsEmpty()) {
      return;
    }
    pending_ = TakeDigit(input);
  }
  FixedBufferWriter out(output);
  while (out.Room() != 0 && !input.IsEmpty()) {
    const char low = TakeDigit(input);
    out.PutByte(static_cast<char>(HexDigitValue(pending_) * 16 + HexDigitValue(low)));
    pending_ = 0;
    if (input.IsEmpty()) {
      return;
    }
    // Taken even when the output is now full: "4a4b" with room for one byte writes 0x4A and holds
    // the second '4'.
    pending_ = TakeDigit(input);
  }
}

void HexDecoder::Flush(MutableByteRange&) {
  if (pending_ != 0) {
    throw InvalidHexDigit();
  }
}

std::string HexEncode(UText<UTF8> bytes) {
  HexEncoder encoder;
  return FilterToString(bytes, encoder);
}

std::string HexDecode(UText<UTF8> text) {
  HexDecoder decoder;
  return FilterToString(text, decoder);
}

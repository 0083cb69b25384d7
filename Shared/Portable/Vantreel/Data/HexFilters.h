#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Hexadecimal text of bytes: two digits per byte, high digit first, written in lower case and read
// in either case. No separators, blanks or "0x" prefix are accepted when reading.
// Threads: a filter belongs to one stream at a time.

// The digit of a value 0-15: '0'-'9', then 'a'-'f'.
constexpr char HexDigitCharacter(unsigned value) noexcept {
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}
// The value of a digit accepted by HexDigitCharacters(); any other byte gives a meaningless value.
constexpr unsigned HexDigitValue(char digit) noexcept {
  const unsigned c = static_cast<unsigned char>(digit);
  return c > '9' ? (c | 0x20u) - 'a' + 10 : c - '0';
}

// The state the two hex filters share: one pending character (0 = none).
class HexFilter : public DataFilter {
 public:
  // Forgets any pending character, for reuse on a new stream.
  void ResetState() noexcept { pending_ = 0; }
  bool IsFlushed() const override { return pending_ == 0; }

 protected:
  char pending_ = 0;
};

// Bytes to lower-case digit pairs. When the output has room for only half a pair, the high digit is
// written and the low one is held and written first by the next call (or by Flush).
class HexEncoder : public HexFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  void Flush(MutableByteRange& output) override;
};

// Digit pairs to bytes. A digit whose partner has not arrived yet is held for the next call. Raises
// InvalidHexDigit on a byte that is not a hex digit, and from Flush when a digit is still held (an
// odd number of digits).
class HexDecoder : public HexFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  void Flush(MutableByteRange& output) override;
};

// The 2n lower-case digits of n bytes.
std::string HexEncode(UText<UTF8> bytes);
// The bytes of a hex text; InvalidHexDigit as HexDecoder.
std::string HexDecode(UText<UTF8> text);

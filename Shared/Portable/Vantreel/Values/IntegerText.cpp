/*
 * Converts between integers and digit text through two shared routines, one for each direction.
 * Parsing runs in 64 bits and reports a status; the 32-bit parsers then narrow the result, and the
 * raising and default flavours only translate that status. Signed parsing strips the sign, parses
 * a magnitude and checks it against the signed range. The blank-skipping reader has its own loop
 * and does not use the shared one.
 */
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/OverflowChecks.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for a byte that is no digit in the base. Going through unsigned char keeps bytes from
// 0x80 up positive, so they fall outside each range instead of turning into huge unsigned values.
int DigitValue(char c, unsigned base) {
  const unsigned u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') {
    return static_cast<int>(u - '0');
  }
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61) and gives 10. Only
  // the bytes A-F and a-f can land in the tested range.
  if (base == 16 && (u | 0x20u) >= 'a' && (u | 0x20u) <= 'f') {
    return static_cast<int>((u | 0x20u) - 'a' + 10);
  }
  return -1;
}

// The unsigned core: for each byte, the multiplication test comes before the digit test, so a text
// that overflows before a bad byte is too large rather than not a numeral.
NumeralStatus ParseUnsigned(UText<UTF8> text, unsigned base, UInt64& value) {
  if (text.IsEmpty()) {
    return NumeralStatus::kNotANumeral;
  }
  UInt64 result = 0;
  for (const char c : text.View()) {
    if (!CanMultiplyUInt64(result, base)) {
      return NumeralStatus::kTooLarge;
    }
    result *= base;
    const int digit = DigitValue(c, base);
    if (digit < 0) {
      return NumeralStatus::kNotANumeral;
    }
    // The last digit can overflow even when the multiplication fits: for 18446744073709551616 the
    // product is 18446744073709551610, which has room for 5 more but not for 6.
    if (!CanAddUInt64(result, static_cast<UInt64>(digit))) {
      return NumeralStatus::kTooLarge;
    }
    result += static_cast<UInt64>(digit);
  }
  // Stored only after the whole text has passed, so a failed parse leaves the caller's variable as
  // it was.
  value = result;
  return NumeralStatus::kValid;
}

// A 64-bit parse narrowed to 32 bits: a value above 4294967295 is too large.
NumeralStatus Narrow(NumeralStatus status, UInt64 wide, UInt32& value) {
  if (status != NumeralStatus::kValid) {
    return status;
  }
  if (wide > 0xFFFFFFFFu) {
    return NumeralStatus::kTooLarge;
  }
  value = static_cast<UInt32>(wide);
  return NumeralStatus::kValid;
}

// The value of a parse whose status was taken first (argument order is unspecified).
template <class T>
T ValueOrThrow(NumeralStatus status, const T& value) {
  // Both failing statuses throw, so the value is returned only for kValid.
  if (status == NumeralStatus::kNotANumeral) {
    throw NotANumeral();
  }
  if (status == NumeralStatus::kTooLarge) {
    throw NumeralTooLarge();
  }
  return value;
}

}  // namespace

std::size_t integer_text_detail::WriteInteger(char* out, std::size_t capacity, UInt64 magnitude,
                                              bool negative, unsigned base,
                                              std::uint32_t minimumDigits) {
  // Tested before the digits are produced because the loop below pads up to this minimum inside a
  // fixed 64-byte buffer; the formatters' capacities, 21 at most, keep it within bounds.
  if (minimumDigits > capacity) {
    throw ConstDataCapacityExceeded();
  }
  char digits[64];
  char* const end = digits + sizeof digits;
  char* first = end;
  // Digits come out lowest first, so the buffer is filled from its end backwards. The second
  // condition supplies the padding and also the single "0" of a zero value: 0 with a minimum of 1
  // runs once, and 5 with a minimum of 3 gives "005".
  while (magnitude != 0 || static_cast<std::uint32_t>(end - first) < minimumDigits) {
    *--first = kDigits[magnitude % base];
    magnitude /= base;
  }
  // The sign counts towards the capacity but not towards the minimum: a negative Int64 with a
  // minimum of 21 needs 22 bytes and is refused.
  const std::size_t length = static_cast<std::size_t>(end - first) + (negative ? 1 : 0);
  if (length > capacity) {
    throw ConstDataCapacityExceeded();
  }
  if (negative) {
    *out++ = '-';
  }
  std::memcpy(out, first, static_cast<std::size_t>(end - first));
  return length;
}

template <>
NumeralStatus ParseDecimal<UInt64>(UText<UTF8> text, UInt64& value) {
  return ParseUnsigned(text, 10, value);
}

template <>
NumeralStatus ParseHexadecimal<UInt64>(UText<UTF8> text, UInt64& value) {
  return ParseUnsigned(text, 16, value);
}

template <>
NumeralStatus ParseSignedDecimal<Int64>(UText<UTF8> text, Int64& value) {
  // The first byte is read next, so an empty text has to be turned away here.
  if (text.IsEmpty()) {
    return NumeralStatus::kNotANumeral;
  }
  const bool negative = *text.begin() == '-';
  if (negative || *text.begin() == '+') {
    // A lone sign leaves an empty text, which the unsigned parse rejects, and a second sign fails
    // there as a non-digit.
    text = UText<UTF8>(text.begin() + 1, text.end());
  }
  UInt64 magnitude = 0;
  const NumeralStatus status = ParseUnsigned(text, 10, magnitude);
  if (status != NumeralStatus::kValid) {
    return status;
  }
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted after
  // "-" but is too large without it.
  constexpr UInt64 kMostNegativeMagnitude = UInt64(1) << 63;
  if (magnitude > kMostNegativeMagnitude || (!negative && magnitude == kMostNegativeMagnitude)) {
    return NumeralStatus::kTooLarge;
  }
  // Two's complement of the magnitude: exactly 2^63 gives the most negative value.
  value = static_cast<Int64>(negative ? 0 - magnitude : magnitude);
  return NumeralStatus::kValid;
}

UInt64 ParseUInt64(UText<UTF8> text) {
  UInt64 value = 0;
  const NumeralStatus status = ParseDecimal<UInt64>(text, value);
  return ValueOrThrow(status, value);
}

Int64 ParseInt64(UText<UTF8> text) {
  Int64 value = 0;
  const NumeralStatus status = ParseSignedDecimal<Int64>(text, value);
  return ValueOrThrow(status, value);
}

UInt32 ParseUInt32(UText<UTF8> text) {
  UInt32 value = 0;
  const NumeralStatus status = TryParseUInt32(text, value);
  return ValueOrThrow(status, value);
}

UInt32 ParseHexUInt32(UText<UTF8> text) {
  UInt64 wide = 0;
  // Parsed in 64 bits first, so "100000000" is a valid wide value that Narrow then reports as too
  // large.
  const NumeralStatus wideStatus = ParseHexadecimal<UInt64>(text, wide);
  UInt32 value = 0;
  const NumeralStatus status = Narrow(wideStatus, wide, value);
  return ValueOrThrow(status, value);
}

NumeralStatus TryParseUInt32(UText<UTF8> text, UInt32& value) {
  UInt64 wide = 0;
  const NumeralStatus status = ParseDecimal<UInt64>(text, wide);
  return Narrow(status, wide, value);
}

UInt32 ParseUInt32OrDefault(UText<UTF8> text, UInt32 defaultValue) {
  UInt32 value = defaultValue;
  return TryParseUInt32(text, value) == NumeralStatus::kValid ? value : defaultValue;
}

UInt64 ParseUInt64OrDefault(UText<UTF8> text, UInt64 defaultValue) {
  UInt64 value = defaultValue;
  return ParseDecimal<UInt64>(text, value) == NumeralStatus::kValid ? value : defaultValue;
}

UInt32 ParseUInt32IgnoringBlanks(UText<UTF8> text) noexcept {
  UInt64 value = 0;
  for (const char c : text) {
    if (c == ' ') {
      continue;
    }
    if (c < '0' || c > '9') {
      return 0;
    }
    // Cannot wrap: the value is at most 4294967295 before this step, so the result is at most
    // 42949672959, and the test below runs after each digit.
    value = value * 10 + static_cast<UInt64>(c - '0');
    if (value > 0xFFFFFFFFu) {
      return 0;
    }
  }
  return static_cast<UInt32>(value);
}

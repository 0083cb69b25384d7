#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// Integers to text and back, without allocating. Formatters return a ConstData of fixed capacity
// and pad with '0' on the left up to a minimum digit count (the "-" of a negative value comes on
// top); a minimum of 0 with the value 0 gives the empty text; a result longer than the capacity (a
// minimum above it included) raises ConstDataCapacityExceeded before anything is written. Parsers
// read digits only: no sign for the unsigned ones, no blanks, no "0x"; leading zeros are fine. They
// come in three flavours over one core: a status (NumeralStatus, the value stored only when it is
// kValid), an exception (NotANumeral, NumeralTooLarge), or a default. Threads: pure functions.

// The capacities of the formatters' results.
template <class T>
inline constexpr std::size_t kDecimalTextCapacity = 0;
template <>
inline constexpr std::size_t kDecimalTextCapacity<UInt64> = 20;
template <>
inline constexpr std::size_t kDecimalTextCapacity<UInt32> = 10;
template <>
inline constexpr std::size_t kDecimalTextCapacity<Int64> = 21;
template <>
inline constexpr std::size_t kDecimalTextCapacity<Int32> = 11;
template <class T>
inline constexpr std::size_t kHexTextCapacity = 0;
template <>
inline constexpr std::size_t kHexTextCapacity<UInt64> = 16;
template <>
inline constexpr std::size_t kHexTextCapacity<UInt32> = 8;

// The integer types each formatter takes.
template <class T>
concept DecimalFormattable = kDecimalTextCapacity<T>
!= 0;
template <class T>
concept HexFormattable = kHexTextCapacity<T>
!= 0;

namespace integer_text_detail {
// Writes "-" when "negative", then the digits of "magnitude" in base 10 or 16, at least
// "minimumDigits" of them, into "out" (room for "capacity" bytes); returns the length. Raises
// ConstDataCapacityExceeded, writing nothing, when the text would be longer than the capacity.
std::size_t WriteInteger(char* out, std::size_t capacity, UInt64 magnitude, bool negative,
                         unsigned base, std::uint32_t minimumDigits);

template <std::size_t N, class T>
ConstData<N> FormatInteger(T value, unsigned base, std::uint32_t minimumDigits) {
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    negative = value < 0;
  }
  // Computed unsigned, so that the most negative value has its full magnitude.
  const UInt64 magnitude = negative ? 0 - static_cast<UInt64>(value) : static_cast<UInt64>(value);
  ConstData<N> result;
  result.SetLength(WriteInteger(result.Buffer(), N, magnitude, negative, base, minimumDigits));
  return result;
}
}  // namespace integer_text_detail

// Decimal digits of a UInt64, UInt32, Int64 or Int32 ("-" and the magnitude's digits for a negative
// value, so the most negative Int64 is written in full).
template <DecimalFormattable T>
ConstData<kDecimalTextCapacity<T>> FormatDecimal(T value, std::uint32_t minimumDigits = 1) {
  return integer_text_detail::FormatInteger<kDecimalTextCapacity<T>>(value, 10, minimumDigits);
}
// Lower-case hexadecimal digits of a UInt64 or UInt32.
template <HexFormattable T>
ConstData<kHexTextCapacity<T>> FormatHex(T value, std::uint32_t minimumDigits = 1) {
  return integer_text_detail::FormatInteger<kHexTextCapacity<T>>(value, 16, minimumDigits);
}

// The outcome of a status-flavoured parser.
enum class NumeralStatus : std::uint32_t {
  kValid = 0,        // a numeral whose value fits; the value was stored
  kNotANumeral = 1,  // empty, or a byte that is not a digit
  kTooLarge = 2,     // too large for the target; the overflow is seen before a later bad byte
};

// Decimal digits into a UInt64 (the core of every decimal parser).
template <std::same_as<UInt64> T>
NumeralStatus ParseDecimal(UText<UTF8> text, T& value);
// An optional single "-" or "+" right before decimal digits, into an Int64; the magnitude of a
// negative value may be 2^63.
template <std::same_as<Int64> T>
NumeralStatus ParseSignedDecimal(UText<UTF8> text, T& value);
// Hexadecimal digits (either case) into a UInt64.
template <std::same_as<UInt64> T>
NumeralStatus ParseHexadecimal(UText<UTF8> text, T& value);

template <>
NumeralStatus ParseDecimal<UInt64>(UText<UTF8> text, UInt64& value);
template <>
NumeralStatus ParseSignedDecimal<Int64>(UText<UTF8> text, Int64& value);
template <>
NumeralStatus ParseHexadecimal<UInt64>(UText<UTF8> text, UInt64& value);

// The raising flavour: NotANumeral or NumeralTooLarge (above 4294967295 for the 32-bit ones).
UInt64 ParseUInt64(UText<UTF8> text);
Int64 ParseInt64(UText<UTF8> text);
UInt32 ParseUInt32(UText<UTF8> text);
UInt32 ParseHexUInt32(UText<UTF8> text);

// The status flavour for 32 bits; the value is stored only on kValid.
NumeralStatus TryParseUInt32(UText<UTF8> text, UInt32& value);

// The default flavour: the default for anything that is not a numeral that fits.
UInt32 ParseUInt32OrDefault(UText<UTF8> text, UInt32 defaultValue);
UInt64 ParseUInt64OrDefault(UText<UTF8> text, UInt64 defaultValue);

// The lenient reader of the operator list's sequence numbers, apart from the strict parsers above:
// blanks (0x20) are skipped wherever they stand, every other byte must be a decimal digit, and the
// value must fit 32 bits. Never raises; 0 stands both for the number 0 and for every failure (an
// empty or all-blank text, a sign, a tab, a letter, a value above 4294967295).
UInt32 ParseUInt32IgnoringBlanks(UText<UTF8> text) noexcept;

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Numbers written for people, in the relay's locale, which is the C locale: plain digits, no digit
// grouping, "." as the decimal point, a leading "-" for negative numbers and a "0" before a bare
// fraction. Threads: pure functions.

// A decimal number text ("-12.345": an optional "-", digits, an optional "." and digits; at least
// one digit) with exactly `digits` digits after the point, rounded half away from zero ("12.345"
// with 2 gives "12.35", "9.995" gives "10.00"); leading zeros are dropped and a result of zero has
// no sign. A text that is no such number comes back unchanged; one with a byte of 0x80 or above
// raises InvalidTextEncoding.
AutoUString<UTF8> FormatNumberForLocale(UText<UTF8> numberText, std::uint32_t digits);
// The value's decimal digits, formatted with no digits after the point.
AutoUString<UTF8> FormatIntegerForLocale(std::uint64_t value);
// The same as a stored copy: subnet prefix lengths, line numbers.
CopiedUString<UTF8> LocaleDecimalText(std::uint64_t value);

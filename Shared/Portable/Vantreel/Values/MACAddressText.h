#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// MAC addresses (wake-on-LAN targets) as 48-bit values in a 64-bit integer: the first octet of the
// text is bits 40-47, the last bits 0-7. Text form: six octets in hexadecimal joined by "-".
// Threads: pure functions.

// Reads "00-1a-2b-3c-4d-5e": octets of one or two hexadecimal digits in either case. Raises
// NotAMACAddress for a text above 17 bytes, a missing "-" or an octet above ff, and NotANumeral for
// an empty or non-hexadecimal octet (":" as separator is refused).
std::uint64_t ParseMACAddress(UText<UTF8> text);
// Two lower-case hexadecimal digits per octet, joined by "-".
ConstData<17> FormatMACAddress(std::uint64_t value);

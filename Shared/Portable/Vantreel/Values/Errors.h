#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures raised by the number parsers and formatters. None carries data; each message is the
// class name. Formatters also raise ConstDataCapacityExceeded (Text/Errors.h) when a result does
// not fit.

// A text to be read as an integer was empty or held a byte that is not a digit (no sign, no blanks,
// no "0x").
class NotANumeral : public NonDumpableDebuggableException {};
// An integer text's value does not fit the target type.
class NumeralTooLarge : public NonDumpableDebuggableException {};
// A text to be read as a floating-point number has no digit, a misplaced character, or an exponent
// without digits.
class NotAFloatingPoint : public NonDumpableDebuggableException {};
// FormatFloat was given a finite magnitude from 1e15 up to 1e23, which it cannot write.
class TooLargeForStandardNotation : public DebuggableException {};
// A text is not an IPv4 or IPv6 address in any accepted form (raising parser only).
class NotAnIPAddress : public NonDumpableDebuggableException {};
// A subnet text is longer than 60 bytes or has no "/".
class NotAnIPSubnet : public NonDumpableDebuggableException {};
// A subnet's prefix length is above 32 (IPv4) or 128 (IPv6).
class SubnetPrefixLengthTooLarge : public NonDumpableDebuggableException {};
// An IPv4 subnet's address has bits set beyond its prefix length ("10.0.0.1/8").
class NonCanonicalSubnetAddress : public NonDumpableDebuggableException {};
// A MAC address text is not six hexadecimal octets joined by "-".
class NotAMACAddress : public NonDumpableDebuggableException {};

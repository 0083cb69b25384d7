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

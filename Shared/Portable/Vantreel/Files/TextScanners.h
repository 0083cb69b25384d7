#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// Two small scanners of header texts. Threads: pure functions.

// The first run of decimal digits anywhere in the text, as an unsigned number of type T (UInt32 or
// UInt64); 0 when the text holds no digit or the run is too large for T ("n=99999999999" gives 0
// as a UInt32). "x=12,34" gives 12.
template <class T>
requires std::same_as<T, UInt32> || std::same_as<T, UInt64> T FirstNumberInText(UText<UTF8> text);

// The value of the header `name` (its colon included, compared byte for byte) in a block of header
// lines: the first occurrence of the name at the start of the block or right after a CR or LF;
// the value starts after the name and any blanks and tabs and ends before the next CR or LF, or at
// the block's end. The null range when the name is empty or never begins a line.
UText<UTF8> HeaderValueInText(UText<UTF8> block, UText<UTF8> name);

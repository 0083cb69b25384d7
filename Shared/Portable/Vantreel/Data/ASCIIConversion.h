#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// US-ASCII text (bytes below 0x80) as a UTF-8 or UTF-16 string, through the stream transcoders; any
// other byte raises InvalidTextEncoding. Threads: pure functions.
AutoUString<UTF8> ASCIIToUTF8(UText<UTF8> asciiText);
AutoUString<UTF16> ASCIIToUTF16(UText<UTF8> asciiText);

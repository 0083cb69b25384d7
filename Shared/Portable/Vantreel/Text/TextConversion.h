#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Conversions between UTF-8, UTF-16 and the system code page, which is UTF-8 here. All are the
// relay's own codec (no system call) and give fresh strings; empty input gives an empty string.
//
// Strict (the form for text that must be valid): a bad lead or continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate (ED A0 80), a value above U+10FFFF or an
// unpaired UTF-16 surrogate raises WindowsCharacterSetResult with EILSEQ and the operation name
// ("TranscodeU8ToU16", "TranscodeU16ToU8"); no partial result remains. Lenient (the form for text
// from outside): never fails; each maximal ill-formed subsequence, and each unpaired surrogate,
// becomes one U+FFFD (EF BF BD in UTF-8). Threads: pure functions.

// Strict. (Also declared beside the string types, whose converting constructors use them.)
CopiedUString<UTF16> TranscodeU8ToU16(UText<UTF8> text);
CopiedUString<UTF8> TranscodeU16ToU8(UText<UTF16> text);
// Strict, followed by a NUL unit that the length does not count: the form of wide C strings.
CopiedUString<UTF16> ToWideCString(UText<UTF8> text);

// Lenient.
CopiedUString<UTF16> UTF8TextToUTF16(UText<UTF8> text);
CopiedUString<UTF16> CodePageTextToUTF16(UText<UTF8> codePageText);
CopiedUString<UTF8> ToUTF8Text(UText<UTF16> text);
CopiedUString<UTF8> ToCodePageText(UText<UTF16> text);
CopiedUString<UTF8> UTF8ToSystemCodePage(UText<UTF8> text);
CopiedUString<UTF8> SystemCodePageToUTF8(UText<UTF8> codePageText);
// UTF8ToSystemCodePage followed by a NUL byte that the length does not count.
AutoUString<UTF8> ToSystemCodePageCString(UText<UTF8> text);
// UTF8ToSystemCodePage as a standard string: the form in which text goes to the standard library
// and C interfaces.
std::string ToStdString(UText<UTF8> text);

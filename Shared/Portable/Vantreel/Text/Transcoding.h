#pragma once
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"
#include "Shared/Portable/Vantreel/Text/LabelledText.h"
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Conversions of whole texts between named character sets, over ICUConverter, and the checks of
// UTF-8 text. Threads: each call opens converters of its own; any thread may call.

// UTF-8 text into the charset named by `charsetLabel`, labelled with that charset's IANA name.
// Throws the CharacterSetResult of a failed conversion, and the ICUResult "ucnv_open" for a name
// ICU cannot open.
TranscodedText TranscodeText(UText<UTF8> charsetLabel, UText<UTF8> text,
                             InvalidCharacterAction action);

// Labelled text into the charset named `targetName` (at most 48 bytes, else
// ConstDataCapacityExceeded), stopping at the first invalid character. On success the output is
// labelled with `targetName`; a UTF-8 target is also checked with CheckUTF8Label and CheckUTF8,
// whose result is returned. Failures of ICU, a name it cannot open included, are returned rather
// than thrown; NamedNotIANAUTF8Encoding (see CheckUTF8Label) is thrown.
CharacterSetResult TranscodeLabelledText(const LabelledText& text, UText<UTF8> targetName,
                                         TranscodedText& output);

// Success when the text is well-formed UTF-8 (surrogates, overlong forms and values above U+10FFFF
// are not; non-characters are). Else code 10 (U_INVALID_CHAR_FOUND) with no operation name and the
// bytes of the first ill-formed sequence as the offending input. Never throws.
CharacterSetResult CheckUTF8(UText<UTF8> text);

// The text of a labelled text that a UTF-8 converter may read: when the label is not equivalent to
// "UTF-8" (EquivalentLabels), every byte must be below 0x80, else NamedNotIANAUTF8Encoding is
// thrown.
UText<UTF8> CheckUTF8Label(const LabelledText& text);

#pragma once
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Percent-encoding and decoding of whole texts, over URLEncoder and URLDecoder; each sizes its
// result once, exactly when encoding and at the input's length when decoding. Escapes written are
// lower-case ("%2f"); decoding accepts either case and passes invalid escapes as written. Note that
// decoding turns "%2e%2e" into "..": check a decoded path after decoding, never before.

// Every byte outside the class as "%" and two hex digits.
CopiedUString<UTF8> URLEncodeText(UText<UTF8> text, const CharacterClass& unescaped);
// Decoded; an escape left incomplete at the very end ("abc%", "abc%4") is dropped. For query
// values.
CopiedUString<UTF8> URLDecodeText(UText<UTF8> text);
// Decoded; an escape left incomplete at the end stays as written. For request paths.
CopiedUString<UTF8> URLDecodeTextComplete(UText<UTF8> text);
// URLDecodeText, then the bytes converted from the named character set into UTF-8 (characters it
// cannot map become "?"). Throws the CharacterSetResult of a failed conversion and the ICUResult
// "ucnv_open" for a name ICU does not know. Not for file names: the "?" it puts in is a reserved
// byte there, so file lists convert with a converter that stops on such a character instead.
CopiedUString<UTF8> URLDecodeNamedText(UText<UTF8> text, const IANANamedTextEncoding& encoding);
// The same over URLDecodeTextComplete. For served file paths.
CopiedUString<UTF8> URLDecodeNamedTextComplete(UText<UTF8> text,
                                               const IANANamedTextEncoding& encoding);

// The URL's text with its path rebuilt segment by segment: each segment's name decoded
// (URLDecodeTextComplete) and encoded again with URLUnreservedChars, its parameters dropped, empty
// segments dropped except a trailing one ("/a//b" gives "/a/b", "/a/" stays, "%7E" gives "~"). A
// URL without a path is returned unchanged. Throws what URLBuilder throws (InvalidPortNumber).
CopiedUString<UTF8> CanonicalURLPathEncoding(const URLInfo& url);

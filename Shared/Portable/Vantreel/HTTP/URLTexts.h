#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Operations on URLs carried as texts (header values, settings, map keys), over URLInfo and
// URLBuilder. Parsing never fails, so the comparisons raise nothing.

// A copy; URLNonAscii when a byte is 0x80 or above.
CopiedUString<UTF8> CopyURLText(UText<UTF8> text);
// Byte-identical (two empty texts included), else equivalent once parsed (URLInfosEqual).
bool URLTextsEqual(UText<UTF8> a, UText<UTF8> b) noexcept;
// False for URLTextsEqual texts, else byte order (a proper prefix first): the order of maps keyed
// by URL text, so that equivalent URLs meet.
bool URLTextLess(UText<UTF8> a, UText<UTF8> b) noexcept;
// ResolveURL of the reference against the base.
CopiedUString<UTF8> ResolveURLText(UText<UTF8> reference, UText<UTF8> base);
// The text as the one, escaped, segment of an otherwise empty URL (no leading "/").
CopiedUString<UTF8> PathToURLText(UText<UTF8> text);
// The URL with the scheme "https" when "useHTTPS" is set (rebuilt through URLBuilder), else a copy.
// An "http" URL keeps its port: one without a port gets 80, where the parent answered plain.
CopiedUString<UTF8> UseHTTPSScheme(UText<UTF8> url, bool useHTTPS);

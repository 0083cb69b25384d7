#pragma once
// Internal to XML/: the texts that Xerces-C hands over (XMLCh is char16_t) in UTF-8.
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// A Xerces text in UTF-8; a null text is empty. Ill-formed UTF-16 becomes U+FFFD.
CopiedUString<UTF8> XercesTextToUTF8(const char16_t* text, std::size_t length);
// The same for a NUL-terminated text.
CopiedUString<UTF8> XercesTextToUTF8(const char16_t* text);

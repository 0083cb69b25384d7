/*
 * Converts Xerces UTF-16 text to UTF-8; the NUL-terminated form measures the text first, skipping
 * that for null, whose length cannot be taken.
 */
#include "Shared/Portable/Vantreel/XML/XercesText.h"

#include <string>

#include "Shared/Portable/Vantreel/Text/TextConversion.h"

CopiedUString<UTF8> XercesTextToUTF8(const char16_t* text, std::size_t length) {
  if (text == nullptr) {
    return CopiedUString<UTF8>();
  }
  return ToUTF8Text(UText<UTF16>(text, text + length));
}

CopiedUString<UTF8> XercesTextToUTF8(const char16_t* text) {
  return XercesTextToUTF8(text, text == nullptr ? 0 : std::char_traits<char16_t>::length(text));
}

/*
 * Turns errno values into words for messages, preferring the C library's text and falling back to
 * a hexadecimal placeholder, to which SystemErrorWords adds the decimal number.
 */
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Text/TextSearch.h"

CopiedUString<UTF8> WindowsErrorText(std::uint32_t code) {
  const int value = static_cast<int>(code);
  // A code above 0x7FFFFFFF would be negative as an int, so it takes the placeholder: 0xFFFFFFFF
  // gives "unknown error 0xffffffff".
  if (code > 0x7FFFFFFFu || strerrorname_np(value) == nullptr) {
    char unknown[32];
    std::snprintf(unknown, sizeof(unknown), "unknown error 0x%x", code);
    return CopiedUString<UTF8>(unknown);
  }
  char buffer[256];
  // The GNU form: returns the message, which may or may not be in `buffer`.
  const char* message = strerror_r(value, buffer, sizeof(buffer));
  return CopiedUString<UTF8>(TrimWhitespace(UText<UTF8>(message)));
}

CopiedUString<UTF8> SystemErrorWords(std::uint32_t code) {
  const CopiedUString<UTF8> text = WindowsErrorText(code);
  const std::string words = text.Text().StdString() + " (errno " + std::to_string(code) + ")";
  return CopiedUString<UTF8>(UText<UTF8>(words));
}

#include "Shared/Portable/Vantreel/JSON/JSONEscaper.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

constexpr CharacterClass MakeEscapedBytes() {
  CharacterClass escaped;
  escaped.Add(0x00, 0x1F);
  escaped.Add('"').Add('\'').Add('/').Add('\\').Add('\x7F');
  return escaped;
}
constexpr CharacterClass kEscapedBytes = MakeEscapedBytes();

// The short form of a byte, or null when it is written as "\u00" and two digits.
const char* ShortEscape(char byte) {
  switch (byte) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

}  // namespace

void EscapeJSONText(UText<UTF8> text, UTextReceiver<UTF8>& output) {
  const char* run = text.begin();
  const char* const end = text.end();
  for (const char* p = run; p < end; ++p) {
    if (!kEscapedBytes.Contains(*p)) {
      continue;
    }
    // Flushes the clean bytes before this one first, or the output would lose its order.
    if (p > run) {
      output.Write(UText<UTF8>(run, p));
    }
    if (const char* const escape = ShortEscape(*p)) {
      output.Write(escape);
    } else {
      const unsigned byte = static_cast<unsigned char>(*p);
      const char unicode[6] = {
          '\\', 'u', '0', '0', HexDigitCharacter(byte >> 4), HexDigitCharacter(byte & 0xF)};
      output.Write(UText<UTF8>(unicode, unicode + 6));
    }
    run = p + 1;
  }
  if (end > run) {
    output.Write(UText<UTF8>(run, end));
  }
}

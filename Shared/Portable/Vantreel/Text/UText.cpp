/*
 * Prints texts quoted and escaped, passing each code unit to PrintUnit, which escapes units
 * outside printable ASCII by their hex value.
 */
#include "Shared/Portable/Vantreel/Text/UText.h"

#include <cstdio>
#include <ostream>

namespace {

void PrintUnit(unsigned unit, bool wide, std::ostream& os) {
  char escaped[8];
  switch (unit) {
    case '"':
      os << "\\\"";
      return;
    case '\\':
      os << "\\\\";
      return;
    case '\n':
      os << "\\n";
      return;
    case '\r':
      os << "\\r";
      return;
    case '\t':
      os << "\\t";
      return;
    default:
      break;
  }
  if (unit >= 0x20 && unit < 0x7F) {
    os << static_cast<char>(unit);
  } else {
    std::snprintf(escaped, sizeof(escaped), wide ? "\\u%04X" : "\\x%02X", unit);
    os << escaped;
  }
}

}  // namespace

void PrintTextTo(UText<UTF8> text, std::ostream* os) {
  *os << '"';
  for (char c : text.View()) {
    // Keeps byte E9 from being sign-extended, which would print more than two hex digits.
    PrintUnit(static_cast<unsigned char>(c), false, *os);
  }
  *os << '"';
}

void PrintTextTo(UText<UTF16> text, std::ostream* os) {
  *os << "u\"";
  for (char16_t c : text.View()) {
    PrintUnit(c, true, *os);
  }
  *os << '"';
}

/*
 * Validates single path components byte by byte and cuts off extensions; both the constructor and
 * outside callers use the same test for reserved bytes.
 */
#include "Shared/Portable/Vantreel/Files/FileName.h"

#include "Shared/Portable/Vantreel/Files/Errors.h"

namespace {

bool IsReservedByte(char byte) {
  const unsigned char value = static_cast<unsigned char>(byte);
  switch (byte) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // Compared as unsigned: where char is signed, the bytes of UTF-8 characters from 0x80 up are
      // negative and would count as control bytes.
      return value < 32;
  }
}

}  // namespace

FileName::FileName(UText<UTF8> text) {
  if (text.IsEmpty() || text.Length() > kMaxBytes) {
    // The length is judged first, so 300 bytes with a '/' among them give the empty name and no
    // error.
    return;
  }
  if (text.View() == "." || text.View() == "..") {
    throw IllegalFileNameReserved();
  }
  if (ContainsIllegalFileNameCharacter(text)) {
    throw IllegalFileName();
  }
  text_ = text;
}

FileName MakeFileName(UText<UTF8> text) { return FileName(text); }

bool ContainsIllegalFileNameCharacter(UText<UTF8> text) {
  for (char byte : text.View()) {
    if (IsReservedByte(byte)) {
      return true;
    }
  }
  return false;
}

UText<UTF8> StripExtension(UText<UTF8> text) {
  const std::size_t dot = text.View().rfind('.');
  if (dot == std::string_view::npos) {
    return text;
  }
  return UText<UTF8>(text.begin(), text.begin() + dot);
}

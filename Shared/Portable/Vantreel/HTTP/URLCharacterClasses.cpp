/*
 * Checks a text against a byte class, strictly or with "%" let through, stopping at the first byte
 * that does not fit; empty text passes.
 */
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"

bool TextInCharClass(UText<UTF8> text, const CharacterClass& allowed) noexcept {
  for (char byte : text.View()) {
    if (!allowed.Contains(byte)) {
      return false;
    }
  }
  return true;
}

bool TextHasOnlyCharClass(UText<UTF8> text, const CharacterClass& allowed) noexcept {
  for (char byte : text.View()) {
    if (byte != '%' && !allowed.Contains(byte)) {
      return false;
    }
  }
  return true;
}

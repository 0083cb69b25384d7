/*
 * Turns the input a conversion rejected into printable escapes once, at construction, so that the
 * description only has to append the stored text.
 */
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"

#include <cstdio>

CharacterSetResult::CharacterSetResult(const ICUResult& result) : ICUResult(result) {}

CharacterSetResult::CharacterSetResult(const ICUResult& result, UText<UTF8> invalidBytes)
    : CharacterSetResult(result) {
  char escaped[8];
  for (char byte : invalidBytes.View()) {
    // The cast keeps a signed char from being sign-extended: byte 0xE9 must print as "\xe9", not
    // as a run of f digits.
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(byte));
    invalidInput_ += escaped;
  }
}

CharacterSetResult::CharacterSetResult(const ICUResult& result, UText<UTF16> invalidUnits)
    : CharacterSetResult(result) {
  constexpr std::size_t kMostUnits = 127;
  char escaped[8];
  std::size_t count = 0;
  for (char16_t unit : invalidUnits.View()) {
    // The test precedes the increment, so units 0 to 126 are written and the 128th ends the loop;
    // a surrogate pair counts as two.
    if (count++ == kMostUnits) {
      break;
    }
    std::snprintf(escaped, sizeof(escaped), "\\x%04x", static_cast<unsigned>(unit));
    invalidInput_ += escaped;
  }
}

std::string CharacterSetResult::Describe() const {
  std::string text = "CharacterSetResult: " + ICUResult::Describe();
  if (!invalidInput_.empty()) {
    text += " [\"" + invalidInput_ + "\"]";
  }
  return text;
}

/*
 * Builds the shared byte classes from inclusive ranges joined by union and complement. The
 * building blocks are compile-time constants, and each accessor hands out a reference to its own
 * function-local static, so callers may keep the reference without copying the set.
 */
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

// Both ends are included: Range('A', 'Z') covers bytes 65 to 90, which sets bits 1 to 26 of word
// 2, while 'a' to 'z' sets the same bits of word 3.
constexpr CharacterClass Range(unsigned first, unsigned last) {
  return CharacterClass().Add(first, last);
}

constexpr CharacterClass kUpper = Range('A', 'Z');
constexpr CharacterClass kLower = Range('a', 'z');
constexpr CharacterClass kLetters = kUpper | kLower;
constexpr CharacterClass kDigits = Range('0', '9');
constexpr CharacterClass kGraphic = Range(0x21, 0x7E);

}  // namespace

const CharacterClass& LetterCharacters() {
  static const CharacterClass c = kLetters;
  return c;
}

const CharacterClass& UpperCaseLetterCharacters() {
  static const CharacterClass c = kUpper;
  return c;
}

const CharacterClass& LowerCaseLetterCharacters() {
  static const CharacterClass c = kLower;
  return c;
}

const CharacterClass& DecimalDigitCharacters() {
  static const CharacterClass c = kDigits;
  return c;
}

const CharacterClass& HexDigitCharacters() {
  static const CharacterClass c = kDigits | Range('A', 'F') | Range('a', 'f');
  return c;
}

const CharacterClass& LetterOrDigitCharacters() {
  static const CharacterClass c = kLetters | kDigits;
  return c;
}

const CharacterClass& LetterOrUnderscoreCharacters() {
  static const CharacterClass c = kLetters | Range('_', '_');
  return c;
}

const CharacterClass& WordCharacters() {
  static const CharacterClass c = kLetters | kDigits | Range('_', '_');
  return c;
}

const CharacterClass& BlankChars() {
  static const CharacterClass c = Range('\t', '\t') | Range(' ', ' ');
  return c;
}

const CharacterClass& WhitespaceCharacters() {
  // TAB and LF are neighbours (9 and 10), but CR is 13, so one range up to it would also take in
  // 11 and 12.
  static const CharacterClass c = Range('\t', '\n') | Range('\r', '\r') | Range(' ', ' ');
  return c;
}

const CharacterClass& ControlCharacters() {
  static const CharacterClass c = Range(0x00, 0x1F) | Range(0x7F, 0x7F);
  return c;
}

const CharacterClass& PrintableCharacters() {
  static const CharacterClass c = Range(0x20, 0x7E);
  return c;
}

const CharacterClass& GraphicCharacters() {
  static const CharacterClass c = kGraphic;
  return c;
}

const CharacterClass& PunctuationCharacters() {
  static const CharacterClass c =
      Range(0x21, 0x2F) | Range(0x3A, 0x40) | Range(0x5B, 0x60) | Range(0x7B, 0x7E);
  return c;
}

const CharacterClass& NonGraphicCharacters() {
  // The complement spans all 256 values, so space (0x20) belongs here although PrintableCharacters
  // also holds it.
  static const CharacterClass c = ~kGraphic;
  return c;
}

const CharacterClass& NonAsciiCharacters() {
  static const CharacterClass c = Range(0x80, 0xFF);
  return c;
}

/*
 * Compares each listed character class with a plain predicate written here, byte by byte, so a
 * wrong member and a missing one both show up. The predicates use range comparisons on unsigned
 * values and do not consult the classes, which keeps the two statements independent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

// The parameter is unsigned so that bytes from 0x80 up stay above the ASCII ranges instead of
// turning negative.
bool Upper(unsigned b) { return b >= 'A' && b <= 'Z'; }
bool Lower(unsigned b) { return b >= 'a' && b <= 'z'; }
bool Digit(unsigned b) { return b >= '0' && b <= '9'; }
bool Letter(unsigned b) { return Upper(b) || Lower(b); }
bool Graphic(unsigned b) { return b >= 0x21 && b <= 0x7E; }

// Each class against an independent statement of its members, over all 256 bytes.
TEST(CharacterClassTest, EveryClassHoldsExactlyItsMembers) {
  struct Case {
    const char* name;
    const CharacterClass& (*get)();
    std::function<bool(unsigned)> member;
  };
  // The rows hold the accessor functions themselves, and each class is fetched only when the loop
  // calls get().
  const Case cases[] = {
      {"Letter", LetterCharacters, Letter},
      {"Upper", UpperCaseLetterCharacters, Upper},
      {"Lower", LowerCaseLetterCharacters, Lower},
      {"Digit", DecimalDigitCharacters, Digit},
      {"Hex", HexDigitCharacters,
       [](unsigned b) { return Digit(b) || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }},
      {"LetterOrDigit", LetterOrDigitCharacters, [](unsigned b) { return Letter(b) || Digit(b); }},
      {"LetterOrUnderscore", LetterOrUnderscoreCharacters,
       [](unsigned b) { return Letter(b) || b == '_'; }},
      {"Word", WordCharacters, [](unsigned b) { return Letter(b) || Digit(b) || b == '_'; }},
      {"Blank", BlankChars, [](unsigned b) { return b == '\t' || b == ' '; }},
      {"Whitespace", WhitespaceCharacters,
       [](unsigned b) { return b == '\t' || b == '\n' || b == '\r' || b == ' '; }},
      {"Control", ControlCharacters, [](unsigned b) { return b < 0x20 || b == 0x7F; }},
      {"Printable", PrintableCharacters, [](unsigned b) { return b >= 0x20 && b <= 0x7E; }},
      {"Graphic", GraphicCharacters, Graphic},
      {"Punctuation", PunctuationCharacters,
       [](unsigned b) { return Graphic(b) && !Letter(b) && !Digit(b); }},
      {"NonGraphic", NonGraphicCharacters, [](unsigned b) { return !Graphic(b); }},
      {"NonAscii", NonAsciiCharacters, [](unsigned b) { return b >= 0x80; }},
  };
  for (const Case& c : cases) {
    for (unsigned b = 0; b < 256; ++b) {
      // Where char is signed, the cast makes bytes from 0x80 up negative, 0xE9 becoming -23, so
      // this also checks that Contains() maps such values back to the right member.
      EXPECT_EQ(c.get().Contains(static_cast<char>(b)), c.member(b)) << c.name << " byte " << b;
    }
  }
}

}  // namespace

#pragma once
#include <cstdint>

// A set of byte values (256 bits as eight 32-bit words: byte b is bit b mod 32 of word b / 32).
// Parsers and lexers test bytes against the shared ASCII classes below; bytes 0x80-0xFF belong only
// to NonGraphicCharacters and NonAsciiCharacters. Threads: the shared classes are constants built
// on first use (thread-safe) and never change.
class CharacterClass {
 public:
  constexpr CharacterClass() = default;

  constexpr bool Contains(char byte) const noexcept {
    const unsigned b = static_cast<unsigned char>(byte);
    return ((words_[b / 32] >> (b % 32)) & 1u) != 0;
  }
  // Adds the bytes first..last (inclusive).
  constexpr CharacterClass& Add(unsigned first, unsigned last) noexcept {
    for (unsigned b = first; b <= last && b < 256; ++b) {
      words_[b / 32] |= 1u << (b % 32);
    }
    return *this;
  }
  constexpr CharacterClass& Add(char byte) noexcept {
    const unsigned b = static_cast<unsigned char>(byte);
    return Add(b, b);
  }
  constexpr CharacterClass operator|(const CharacterClass& other) const noexcept {
    CharacterClass both;
    for (int i = 0; i < 8; ++i) {
      both.words_[i] = words_[i] | other.words_[i];
    }
    return both;
  }
  constexpr CharacterClass operator~() const noexcept {
    CharacterClass rest;
    for (int i = 0; i < 8; ++i) {
      rest.words_[i] = ~words_[i];
    }
    return rest;
  }

 private:
  std::uint32_t words_[8] = {};
};

const CharacterClass& LetterCharacters();              // 'A'-'Z', 'a'-'z'
const CharacterClass& UpperCaseLetterCharacters();     // 'A'-'Z'
const CharacterClass& LowerCaseLetterCharacters();     // 'a'-'z'
const CharacterClass& DecimalDigitCharacters();        // '0'-'9'
const CharacterClass& HexDigitCharacters();            // '0'-'9', 'A'-'F', 'a'-'f'
const CharacterClass& LetterOrDigitCharacters();       // letters and digits
const CharacterClass& LetterOrUnderscoreCharacters();  // letters and '_'
const CharacterClass& WordCharacters();                // letters, digits and '_'
const CharacterClass& BlankChars();                    // TAB and space
const CharacterClass& WhitespaceCharacters();          // TAB, LF, CR and space (not VT or FF)
const CharacterClass& ControlCharacters();             // 0x00-0x1F and 0x7F
const CharacterClass& PrintableCharacters();           // 0x20-0x7E
const CharacterClass& GraphicCharacters();             // 0x21-0x7E
const CharacterClass& PunctuationCharacters();  // graphic bytes that are not letters or digits
const CharacterClass& NonGraphicCharacters();   // every byte outside 0x21-0x7E, 0x80-0xFF included
const CharacterClass& NonAsciiCharacters();     // 0x80-0xFF

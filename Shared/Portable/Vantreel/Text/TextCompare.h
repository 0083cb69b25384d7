#pragma once
#include <compare>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Comparisons of UTF-8 texts. Bytes compare as unsigned values (0xC3 sorts after every ASCII byte);
// case is ignored for ASCII letters only, through AsciiLowerCase. Two empty texts are equal
// whatever their pointers. Threads: pure functions.

// The ASCII case table: 'A'-'Z' to 'a'-'z', every other byte to itself.
constexpr char AsciiLowerCase(char byte) noexcept {
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

// The key order of every ordered map and set keyed by text: lexicographic over unsigned bytes, a
// proper prefix first, the empty text before any other.
bool TextLess(UText<UTF8> a, UText<UTF8> b) noexcept;
inline bool RangeLess(UText<UTF8> a, UText<UTF8> b) noexcept { return TextLess(a, b); }
// A transparent comparator with TextLess order, for std::map and std::set keyed by strings and
// searched by any text.
struct TextOrder {
  using is_transparent = void;
  bool operator()(UText<UTF8> a, UText<UTF8> b) const noexcept { return TextLess(a, b); }
};

bool TextEquals(UText<UTF8> a, UText<UTF8> b) noexcept;
inline bool RangeEquals(UText<UTF8> a, UText<UTF8> b) noexcept { return TextEquals(a, b); }
bool TextEqualsUTF16(UText<UTF16> a, UText<UTF16> b) noexcept;
// Same length and equal bytes after AsciiLowerCase.
bool TextEqualsIgnoringCase(UText<UTF8> a, UText<UTF8> b) noexcept;
inline bool EqualIgnoringAsciiCase(UText<UTF8> a, UText<UTF8> b) noexcept {
  return TextEqualsIgnoringCase(a, b);
}

// Three-way: at the first differing byte, a's byte minus b's (unsigned); when one is a prefix of
// the other, -1 if a is shorter, 1 if longer, 0 when equal.
int CompareText(UText<UTF8> a, UText<UTF8> b) noexcept;
// The same after AsciiLowerCase of both sides.
int CompareTextIgnoringCase(UText<UTF8> a, UText<UTF8> b) noexcept;
// A NUL-terminated word against a text, the text's end counting as a 0 byte: 0 when both end
// together, -1 when the word ends first, else the word's byte minus the text's byte at the first
// difference (so a text that is a proper prefix of the word gives a positive result). The order of
// the sorted constant name tables that are searched by bisection.
int CompareCStringToText(const char* word, UText<UTF8> text) noexcept;

// False when the text is shorter than the prefix, else its first bytes compared exactly or, with
// ignoreCase, through AsciiLowerCase. An empty prefix always matches.
bool StartsWith(UText<UTF8> text, UText<UTF8> prefix, bool ignoreCase) noexcept;
inline bool TextStartsWith(UText<UTF8> text, UText<UTF8> prefix) noexcept {
  return StartsWith(text, prefix, false);
}
inline bool StartsWithBytes(UText<UTF8> text, UText<UTF8> prefix) noexcept {
  return StartsWith(text, prefix, false);
}
inline bool TextStartsWithIgnoringCase(UText<UTF8> text, UText<UTF8> prefix) noexcept {
  return StartsWith(text, prefix, true);
}

/*
 * Orders and matches texts by their bytes. The three-way functions and the case-insensitive
 * equality share one template, Compare, whose map argument decides whether letters are folded; the
 * comparison with a C string walks its word separately, because that word's length is unknown
 * until its NUL is reached.
 */
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Plain char may be signed, where 0xC3 would be -61 and sort before ASCII.
unsigned Byte(char c) { return static_cast<unsigned char>(c); }

// Three-way over unsigned bytes, each mapped through `map` first. Eight bytes that are the same
// map the same: they are passed over in one comparison (paths and names that share long
// prefixes, the same name in the same letters).
template <class Map>
int Compare(UText<UTF8> a, UText<UTF8> b, Map map) {
  const std::size_t la = a.Length();
  const std::size_t lb = b.Length();
  const std::size_t common = std::min(la, lb);
  std::size_t i = 0;
  while (i < common) {
    std::size_t end = common;
    if (common - i >= sizeof(std::uint64_t)) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a.begin() + i, sizeof x);
      std::memcpy(&y, b.begin() + i, sizeof y);
      if (x == y) {
        i += sizeof x;
        continue;
      }
      // Unequal words may still map equal ("ABCDEFGH" and "abcdefgh" when folding case), so only
      // these eight bytes are compared singly before whole words are tried again.
      end = i + sizeof x;
    }
    for (; i < end; ++i) {
      const int x = static_cast<int>(Byte(map(a.begin()[i])));
      const int y = static_cast<int>(Byte(map(b.begin()[i])));
      if (x != y) {
        return x - y;
      }
    }
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

char Same(char c) { return c; }

}  // namespace

bool TextLess(UText<UTF8> a, UText<UTF8> b) noexcept { return a < b; }

bool TextEquals(UText<UTF8> a, UText<UTF8> b) noexcept { return a == b; }

bool TextEqualsUTF16(UText<UTF16> a, UText<UTF16> b) noexcept { return a == b; }

bool TextEqualsIgnoringCase(UText<UTF8> a, UText<UTF8> b) noexcept {
  return a.Length() == b.Length() && Compare(a, b, AsciiLowerCase) == 0;
}

int CompareText(UText<UTF8> a, UText<UTF8> b) noexcept { return Compare(a, b, Same); }

int CompareTextIgnoringCase(UText<UTF8> a, UText<UTF8> b) noexcept {
  return Compare(a, b, AsciiLowerCase);
}

int CompareCStringToText(const char* word, UText<UTF8> text) noexcept {
  const std::size_t length = text.Length();
  for (std::size_t i = 0;; ++i) {
    const int w = static_cast<int>(Byte(word[i]));
    const int t = i < length ? static_cast<int>(Byte(text.begin()[i])) : 0;
    // At the word's end the text's length decides, not its byte: "ab" against "ab" plus a NUL byte
    // gives -1, not 0.
    if (w == 0) {
      return i < length ? -1 : 0;
    }
    if (w != t) {
      return w - t;
    }
  }
}

bool StartsWith(UText<UTF8> text, UText<UTF8> prefix, bool ignoreCase) noexcept {
  const std::size_t n = prefix.Length();
  if (text.Length() < n) {
    return false;
  }
  // The length check above keeps this end pointer inside the text.
  const UText<UTF8> head(text.begin(), text.begin() + n);
  return ignoreCase ? TextEqualsIgnoringCase(head, prefix) : head == prefix;
}

#include "Shared/Portable/Vantreel/Files/FileNamePattern.h"

#include <cstddef>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);

// The length of the UTF-8 character at `index`: its lead byte and the continuation bytes that
// follow it (at most 3); a stray byte counts as one character.
std::size_t CharacterLength(UText<UTF8> text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text.begin()[index]);
  std::size_t length = 1;
  if (lead >= 0xC0) {
    while (length < 4 && index + length < text.Length() &&
           (static_cast<unsigned char>(text.begin()[index + length]) & 0xC0) == 0x80) {
      ++length;
    }
  }
  return length;
}

}  // namespace

bool MatchesFileNamePattern(UText<UTF8> pattern, UText<UTF8> name) {
  if (pattern == UText<UTF8>("*.*")) {
    return true;
  }
  const char* p = pattern.begin();
  const char* n = name.begin();
  const std::size_t patternLength = pattern.Length();
  const std::size_t nameLength = name.Length();
  std::size_t pi = 0;
  std::size_t ni = 0;
  std::size_t starPattern = kNoStar;  // the pattern index after the last '*'
  std::size_t starName = 0;           // where the name part that the last '*' covers ends
  while (ni < nameLength) {
    if (pi < patternLength && p[pi] == '*') {
      starPattern = ++pi;
      starName = ni;
    } else if (pi < patternLength && p[pi] == '?') {
      ++pi;
      ni += CharacterLength(name, ni);
    } else if (pi < patternLength && AsciiLowerCase(p[pi]) == AsciiLowerCase(n[ni])) {
      ++pi;
      ++ni;
    } else if (starPattern != kNoStar) {
      starName += CharacterLength(name, starName);
      ni = starName;
      pi = starPattern;
    } else {
      return false;
    }
  }
  while (pi < patternLength && p[pi] == '*') {
    ++pi;
  }
  return pi == patternLength;
}

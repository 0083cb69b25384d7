/*
 * Checks boundary texts and builds them in a caller's buffer from a prefix and random characters.
 * Building ends with the same check that callers can use alone, so a prefix with a forbidden
 * character or too great a length is rejected only after the buffer was written.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundary.h"

#include <algorithm>
#include <cstring>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

constexpr std::size_t kLongestBoundary = 70;
// Leaves out the terminating zero of the literal.
constexpr std::size_t kAlphabetSize = sizeof kMultipartBoundaryAlphabet - 1;
static_assert(kAlphabetSize == 73);

constexpr CharacterClass BoundaryCharacters() {
  CharacterClass set;
  set.Add('0', '9').Add('A', 'Z').Add('a', 'z');
  for (const char byte : {'\'', '(', ')', '+', '_', ',', '-', '.', '/', ':', '=', '?', ' '}) {
    set.Add(byte);
  }
  return set;
}
constexpr CharacterClass kBoundaryCharacters = BoundaryCharacters();

}  // namespace

void ValidateMultipartBoundary(UText<UTF8> boundary) {
  // The test for an empty text comes first, because the last character is read after it.
  if (boundary.IsEmpty() || boundary.Length() > kLongestBoundary || *(boundary.end() - 1) == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(),
                   [](char byte) { return kBoundaryCharacters.Contains(byte); })) {
    throw BadMultipartBoundary();
  }
}

void MakeMultipartBoundary(ConstData<80>& buffer, UText<UTF8> prefix, bool random) {
  constexpr std::size_t kRoom = 80;
  char* const bytes = buffer.Buffer();
  std::size_t length = std::min(prefix.Length(), kRoom);
  // An empty prefix may have no valid pointer, which memcpy does not allow even for zero bytes.
  if (length != 0) {
    std::memcpy(bytes, prefix.begin(), length);
  }
  if (random) {
    if (length != 0) {
      if (length == kRoom) {
        throw DataOverflow();
      }
      bytes[length++] = ' ';
    }
    // A prefix of 37 bytes gives 37 + 1 + 32 = 70, the longest that passes; 38 gives 71 and fails
    // the validation, and 79 leaves no room after the space.
    const std::size_t count = std::min(kRandomBoundaryCharacters, kRoom - length);
    if (count == 0) {
      throw DataOverflow();
    }
    unsigned char draws[kRandomBoundaryCharacters];
    RandomBytes(draws, count);
    for (std::size_t i = 0; i < count; ++i) {
      // The remainder is an index from 0 to 72: a draw of 200 gives 54, the letter "S".
      bytes[length++] = kMultipartBoundaryAlphabet[draws[i] % kAlphabetSize];
    }
  }
  buffer.SetLength(length);
  ValidateMultipartBoundary(buffer.Text());
}

/*
 * Reads one string value in two queries on the same open key, the first for its size and the
 * second for its bytes, and judges emptiness and type by the second result.
 */
#include "Shared/Portable/Vantreel/Platform/RegistryString.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"

CopiedUString<UTF16> ReadRegistryString(RegistryRoot root, UText<UTF8> keyPath,
                                        UText<UTF8> valueName) {
  const RegistryKey key = RegistryOpenKeyChecked(root, keyPath, kRegistryRead);
  const RegistryValueInfo measured = RegistryQueryValueInfo(key, valueName, nullptr, 0);
  // Rounds up so that an odd last byte keeps a unit of its own: 5 stored bytes give 3 units.
  const std::uint64_t units = (std::uint64_t{measured.size} + 1) / 2;
  // One unit more, always 0, so the text ends in a NUL whatever was stored.
  std::vector<char16_t> buffer(units + 1, u'\0');
  // The cap matters for a size of 4294967295: units * 2 is then 4294967296, which would wrap to 0
  // in 32 bits.
  const std::uint32_t bufferBytes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(units * 2, std::numeric_limits<std::uint32_t>::max()));
  const RegistryValueInfo read = RegistryQueryValueInfo(key, valueName, buffer.data(), bufferBytes);
  if (read.size == 0) {
    throw Windows::RegistryValueIsEmpty();
  }
  if (read.type != kRegistryString) {
    throw Windows::WrongRegistryType();
  }
  return TruncateAtFirstNul(UText<UTF16>(buffer.data(), buffer.data() + units));
}

CopiedUString<UTF16> TruncateAtFirstNul(UText<UTF16> text) {
  const char16_t* const nul = std::find(text.begin(), text.end(), u'\0');
  return CopiedUString<UTF16>(UText<UTF16>(text.begin(), nul));
}

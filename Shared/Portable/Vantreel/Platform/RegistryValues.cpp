/*
 * Gives typed access to single registry values on top of the hive store. Every read ends in
 * QueryTyped and every write in SetTyped, which alone touch the store; the functions above them
 * fix the type and convert between stored bytes and numbers or text. Numbers are stored
 * little-endian and text as UTF-16LE. No state is kept between calls, so a read that measures
 * first must allow for the value changing before its second query.
 */
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"

#include <cstring>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryString.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

namespace {

// Takes type, size and bytes from one document within a single Read, so they belong to the same
// state of the value. A missing key or value returns early and leaves `bytes` alone.
bool QueryTyped(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, std::uint32_t type,
                void* buffer, std::uint32_t& bytes) {
  bool found = false;
  bool fits = false;
  HiveStoreOf(root).Read([&](const HiveDocument& document) {
    const HiveValue* value = document.FindValue(keyPath, valueName);
    if (value == nullptr) {
      return;
    }
    found = value->type == type;
    // A null buffer fits whatever the size, so a measuring call may pass any number in `bytes`.
    fits = buffer == nullptr || value->bytes.size() <= bytes;
    if (fits && buffer != nullptr && !value->bytes.empty()) {
      std::memcpy(buffer, value->bytes.data(), value->bytes.size());
    }
    // Assigned even when the value does not fit, so the caller learns the size to allocate: a
    // 4-byte buffer for a 6-byte value gives false and 6.
    bytes = static_cast<std::uint32_t>(value->bytes.size());
  });
  return found && fits;
}

// Builds the value before the update starts and stores it whole, replacing type and bytes
// together. Update reports an errno, so 0 is the one result that counts as success.
bool SetTyped(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, std::uint32_t type,
              const void* data, std::uint32_t bytes) {
  // The explicit length keeps zero bytes inside the data, which a NUL-terminated copy would lose.
  HiveValue value{type, std::string(static_cast<const char*>(data), bytes)};
  return HiveStoreOf(root).Update([&](HiveDocument& document) {
    return document.SetValue(keyPath, valueName, value);
  }) == 0;
}

}  // namespace

bool RegistryQueryString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         void* buffer, std::uint32_t& bytes) {
  return QueryTyped(root, keyPath, valueName, kRegistryString, buffer, bytes);
}

bool RegistryQueryBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         void* buffer, std::uint32_t& bytes) {
  return QueryTyped(root, keyPath, valueName, kRegistryBinary, buffer, bytes);
}

bool RegistryQueryDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, void* buffer,
                        std::uint32_t& bytes) {
  return QueryTyped(root, keyPath, valueName, kRegistryDWord, buffer, bytes);
}

bool RegistryReadString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                        AutoUString<UTF8>& text) {
  std::uint32_t bytes = 0;
  if (!RegistryQueryString(root, keyPath, valueName, nullptr, bytes)) {
    return false;
  }
  // Zero-filled, one unit more than the stored bytes need: the NUL after them.
  std::vector<char16_t> units(bytes / 2 + 2, u'\0');
  // `bytes` still holds the measured size here, not the larger size of the vector, so a value that
  // has grown since is refused. One that has shrunk is accepted, and `bytes` then becomes its new
  // size.
  if (!RegistryQueryString(root, keyPath, valueName, units.data(), bytes)) {
    return false;
  }
  // The range follows the size of the second read, rounded up: 5 bytes give 3 units, the last with
  // a zero high byte from the filled vector.
  const CopiedUString<UTF16> cut =
      TruncateAtFirstNul(UText<UTF16>(units.data(), units.data() + (bytes + 1) / 2));
  text = ToUTF8Text(cut.Text());
  return true;
}

bool RegistryReadDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       std::uint32_t& value) {
  // The zero fill supplies the missing high bytes of a short value: a single stored byte 05 reads
  // as 5. A value longer than 4 bytes does not fit and fails.
  char buffer[4] = {};
  std::uint32_t bytes = sizeof buffer;
  if (!RegistryQueryDWORD(root, keyPath, valueName, buffer, bytes)) {
    return false;
  }
  ReadLittleEndian32(ConstByteRange(buffer, buffer + sizeof buffer), value);
  return true;
}

bool RegistryReadBinary64(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                          std::uint64_t& value) {
  // Zero-filled for the same reason as in RegistryReadDWORD, here for values of up to 8 bytes.
  char buffer[8] = {};
  std::uint32_t bytes = sizeof buffer;
  if (!RegistryQueryBinary(root, keyPath, valueName, buffer, bytes)) {
    return false;
  }
  ReadLittleEndian64(ConstByteRange(buffer, buffer + sizeof buffer), value);
  return true;
}

bool RegistryReadBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, void* buffer,
                        std::uint32_t& bytes) {
  return RegistryQueryBinary(root, keyPath, valueName, buffer, bytes);
}

bool RegistrySetString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       const void* data, std::uint32_t bytes, bool) {
  return SetTyped(root, keyPath, valueName, kRegistryString, data, bytes);
}

bool RegistrySetBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       const void* data, std::uint32_t bytes, bool) {
  return SetTyped(root, keyPath, valueName, kRegistryBinary, data, bytes);
}

bool RegistrySetDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                      const void* data, std::uint32_t bytes, bool) {
  return SetTyped(root, keyPath, valueName, kRegistryDWord, data, bytes);
}

bool RegistryWriteString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         UText<UTF8> text) {
  CopiedUString<UTF16> units;
  // Invalid UTF-8 is turned into a false result here, before the hive is touched, so the old value
  // stays.
  try {
    units = TranscodeU8ToU16(text);
  } catch (const WindowsCharacterSetResult&) {
    return false;
  }
  std::string bytes;
  // Writes the low byte first by shifting, so the stored order does not depend on the byte order
  // of the machine: U+20AC becomes AC 20.
  for (char16_t unit : units.Text()) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return RegistrySetString(root, keyPath, valueName, bytes.data(),
                           static_cast<std::uint32_t>(bytes.size()), false);
}

bool RegistryWriteBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         const void* data, std::uint32_t bytes) {
  return RegistrySetBinary(root, keyPath, valueName, data, bytes, false);
}

bool RegistryWriteDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                        std::uint32_t value, bool flush) {
  char bytes[4];
  WriteLittleEndian32(MutableByteRange(bytes, bytes + sizeof bytes), value);
  return RegistrySetDWORD(root, keyPath, valueName, bytes, sizeof bytes, flush);
}

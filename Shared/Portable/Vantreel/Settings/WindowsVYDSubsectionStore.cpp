/*
 * Reads and writes typed settings as values of one registry key, going to the registry on each
 * call and caching nothing. The typed calls rest on a few primitives: booleans go through the
 * 32-bit pair, signed numbers through the unsigned 64-bit pair, and paths through the string pair,
 * so a change to a primitive's stored form changes theirs too.
 */
#include "Shared/Portable/Vantreel/Settings/WindowsVYDSubsectionStore.h"

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace WindowsPlatform {

WindowsVYDSubsectionStore::WindowsVYDSubsectionStore(RegistryRoot hive, UText<UTF8> keyPath)
    : hive_(hive), keyPath_(keyPath) {}

CopiedUString<UTF8> WindowsVYDSubsectionStore::GetString(UText<UTF8> name, bool& found,
                                                         bool* flag) {
  // The flag is cleared whether or not the value is found; a caller that does not want it passes
  // null, as GetPath does.
  if (flag != nullptr) {
    *flag = false;
  }
  CopiedUString<UTF8> text;
  found = RegistryReadString(hive_, keyPath_, name, text);
  return text;
}

bool WindowsVYDSubsectionStore::SetString(UText<UTF8> name, UText<UTF8> text) {
  return RegistryWriteString(hive_, keyPath_, name, text);
}

bool WindowsVYDSubsectionStore::SetStringRaw(UText<UTF8> name, UText<UTF8> text) {
  return SetString(name, text);
}

std::uint32_t WindowsVYDSubsectionStore::GetNumber(UText<UTF8> name, bool& found) {
  std::uint32_t value = 0;
  found = RegistryReadDWORD(hive_, keyPath_, name, value);
  return value;
}

bool WindowsVYDSubsectionStore::SetNumber(UText<UTF8> name, std::uint32_t value) {
  return RegistryWriteDWORD(hive_, keyPath_, name, value);
}

std::uint64_t WindowsVYDSubsectionStore::GetNumber64(UText<UTF8> name, bool& found,
                                                     std::uint32_t flags) {
  char bytes[8] = {};
  std::uint32_t size = sizeof bytes;
  // The query sets size to the length it read, so a shorter binary value, say 4 bytes, is not
  // taken for a number.
  found = RegistryQueryBinary(hive_, keyPath_, name, bytes, size) && size == sizeof bytes;
  if (found) {
    std::uint64_t value = 0;
    ReadLittleEndian64(ConstByteRange(bytes, bytes + sizeof bytes), value);
    return value;
  }
  // GetNumber sets found anew, replacing the failure above. The result is zero-extended: a DWORD
  // of fffffffe reads as 4294967294, also through GetSignedNumber64, and not as -2.
  if ((flags & kAcceptDWORD) != 0) {
    return GetNumber(name, found);
  }
  return 0;
}

bool WindowsVYDSubsectionStore::SetNumber64(UText<UTF8> name, std::uint64_t value) {
  // The byte order is fixed and must match GetNumber64: 7 is stored as 07 followed by seven zero
  // bytes.
  char bytes[8];
  WriteLittleEndian64(MutableByteRange(bytes, bytes + sizeof bytes), value);
  return RegistryWriteBinary(hive_, keyPath_, name, bytes, sizeof bytes);
}

std::int64_t WindowsVYDSubsectionStore::GetSignedNumber64(UText<UTF8> name, bool& found,
                                                          std::uint32_t flags) {
  return static_cast<std::int64_t>(GetNumber64(name, found, flags));
}

bool WindowsVYDSubsectionStore::SetSignedNumber64(UText<UTF8> name, std::int64_t value) {
  return SetNumber64(name, static_cast<std::uint64_t>(value));
}

bool WindowsVYDSubsectionStore::GetBool(UText<UTF8> name, bool& found) {
  // A stored 5 reads as true; found is what tells a stored 0 from a missing value.
  return GetNumber(name, found) != 0;
}

bool WindowsVYDSubsectionStore::SetBool(UText<UTF8> name, bool value) {
  return SetNumber(name, value ? 1 : 0);
}

FileLocation WindowsVYDSubsectionStore::GetPath(UText<UTF8> name, bool& found) {
  // The text is converted even when nothing was found, so callers must check found; a stored empty
  // text is found as well.
  const CopiedUString<UTF8> text = GetString(name, found, nullptr);
  return PathSettingLocation(text);
}

bool WindowsVYDSubsectionStore::SetPath(UText<UTF8> name, const FileLocation& path) {
  return SetString(name, path.Text());
}

}  // namespace WindowsPlatform

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/HiveRegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryParent.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// Keys of the registry as the relay keeps it: the hive files of HiveStore.h,
// "registry/HKEY_LOCAL_MACHINE.reg" and "registry/HKEY_CURRENT_USER.reg" under MachineStateRoot().
// A key handle names a hive and a key path; it stays usable while the key exists, and every call
// on it reads the hive as the file holds it then. Key paths and value names are UTF-8, their
// components separated by "\" and compared ignoring ASCII case. There is one view of each hive.
// The access masks and options that the calls take are accepted and change nothing: whether a
// write succeeds depends only on the hive file. Failures are errno values (the registry's error
// codes): ENOENT for a missing key or value, ERANGE for a buffer too small, EBADF for a handle
// that is empty or was not opened here, EINVAL for a path with an empty component or a NUL, CR or
// LF, EACCES for deleting the root or a key with subkeys, EIO for a hive whose file is not usable,
// and the errno of a failing file operation. The ...Checked forms raise Windows::Error with it.
// Threads: any thread; handles one thread at a time.

// One step of subkey enumeration. Subkeys come in ASCII-case-insensitive order of their names, so
// an index stays meaningful across the deletion of another subkey.
struct RegistryKeyInfo {
  CopiedUString<UTF16> name;
  // Always empty: hive files keep no class names.
  CopiedUString<UTF16> className;
  // The modification time of the hive file.
  Time lastWriteTime = 0;
};

// The type and the stored size in bytes of a registry value.
struct RegistryValueInfo {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// The result of a create: the key and whether it was new.
struct RegistryCreatedKey {
  RegistryKey key;
  std::uint32_t disposition = 0;
};

inline constexpr std::uint32_t kRegistryCreatedNewKey = 1;
inline constexpr std::uint32_t kRegistryOpenedExistingKey = 2;
inline constexpr std::uint32_t kRegistryOptionNonVolatile = 0;
// The errno that stands for "no more items" at the end of an enumeration (ENODATA).
inline constexpr std::uint32_t kRegistryNoMoreItems = 61;

// The store of a hive (EBADF as Windows::Error for a root that is not one of the two).
HiveStore HiveStoreOf(RegistryRoot root);
// The hive and full key path of a handle of this layer; Windows::Error EBADF for any other.
const HiveRegistryKey& HiveKeyOf(const RegistryKey& key);

// Opens parent\subkey (an empty subkey opens the parent again). On success the new handle
// replaces, and so closes, what `key` held; on failure `key` is unchanged.
std::uint32_t RegistryOpenKey(RegistryParent parent, UText<UTF8> subkey, RegistryKey& key,
                              std::uint32_t access = kRegistryRead);
RegistryKey RegistryOpenKeyChecked(RegistryParent parent, UText<UTF8> subkey,
                                   std::uint32_t access = kRegistryRead);

// Opens parent\subkey, creating it (and any missing key above it) when missing; a key that exists
// is opened without writing. The same replacement rule as RegistryOpenKey.
std::uint32_t RegistryCreateKey(RegistryParent parent, UText<UTF8> subkey, RegistryKey& key,
                                std::uint32_t options = kRegistryOptionNonVolatile,
                                std::uint32_t access = kRegistryAllAccess,
                                std::uint32_t* disposition = nullptr);
RegistryCreatedKey RegistryCreateKeyChecked(RegistryParent parent, UText<UTF8> subkey,
                                            std::uint32_t options = kRegistryOptionNonVolatile,
                                            std::uint32_t access = kRegistryAllAccess);

// Whether parent\subkey exists. Raises nothing.
bool RegistryKeyExists(RegistryParent parent, UText<UTF8> subkey,
                       std::uint32_t access = kRegistryRead);
// True when the key exists or could be created. Raises nothing.
bool RegistryEnsureKey(RegistryRoot root, UText<UTF8> keyPath);

// The type and stored size of a value of an open key; with a buffer, the stored bytes are copied
// into it too (bytes beyond the stored size untouched). Raises Windows::Error: ENOENT for a missing
// key or value, ERANGE when the value does not fit the buffer.
RegistryValueInfo RegistryQueryValueInfo(const RegistryKey& key, UText<UTF8> valueName,
                                         void* buffer, std::uint32_t bufferBytes);

// The subkey at `index` of the open key into `info`: 0, kRegistryNoMoreItems for an index at or
// beyond the last, or another errno; `info` changes only on success.
std::uint32_t RegistryEnumSubkey(const RegistryKey& key, std::uint32_t index,
                                 RegistryKeyInfo& info);
// The same: false at the end, Windows::Error for any other failure.
bool RegistryEnumSubkeyChecked(const RegistryKey& key, std::uint32_t index, RegistryKeyInfo& info);

// The name of the value at `index` of the open key into `name` (values in the order the hive file
// lists them): 0, kRegistryNoMoreItems for an index at or beyond the last, ENOENT for a key that is
// gone, EBADF for a handle not of this layer; `name` changes only on success.
std::uint32_t RegistryEnumValue(const RegistryKey& key, std::uint32_t index,
                                CopiedUString<UTF8>& name);

// Deletes parent\subkey with its values. ENOENT when missing; EACCES when it has subkeys.
std::uint32_t RegistryDeleteKey(RegistryParent parent, UText<UTF8> subkey);
// Deletes the value of parent\subkey. ENOENT when the key or the value is missing.
std::uint32_t RegistryDeleteValue(RegistryParent parent, UText<UTF8> subkey, UText<UTF8> valueName);

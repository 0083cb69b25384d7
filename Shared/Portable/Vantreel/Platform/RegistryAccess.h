#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The type and the stored size in bytes of a registry value.
struct RegistryValueInfo {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// The seam between the registry helpers of this folder and the registry layer that stores the
// keys: by default the hive files (RegistryKeys.h); tests install a fake. Threads: implementations
// are called from any thread and must be thread-safe.
class RegistryAccess {
 public:
  virtual ~RegistryAccess() = default;

  // Opens the key `path` (components separated by "\", compared ignoring ASCII case) under the
  // root for the access mask. Raises Windows::Error with the error number: 2 (ENOENT) for a
  // missing key, 13 (EACCES) when it may not be opened.
  virtual RegistryKey OpenKey(RegistryRoot root, UText<UTF8> path, std::uint32_t access) = 0;
  // The type and stored size of the value `name` of an open key. With a buffer, the stored bytes
  // are copied into it as well (bytes beyond the stored size are left alone); a null buffer only
  // measures. Raises Windows::Error: 2 (ENOENT) for a missing value, 34 (ERANGE) when the value is
  // larger than the buffer (it grew since it was measured).
  virtual RegistryValueInfo QueryValue(const RegistryKey& key, UText<UTF8> name, void* buffer,
                                       std::uint32_t bufferBytes) = 0;
};

// The installed layer, or the hive files (RegistryOpenKeyChecked, RegistryQueryValueInfo).
RegistryAccess& CurrentRegistryAccess() noexcept;
// Installs a layer for the whole process and returns the one installed before (null for none); a
// null layer brings the hive files back. A start-up action (and a test's): the layer must stay
// valid while installed, and no registry call may run during the change.
RegistryAccess* InstallRegistryAccess(RegistryAccess* access) noexcept;

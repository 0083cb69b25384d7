#pragma once
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What a key handle of the hive layer (RegistryKeys.h) holds: the hive and the full key path, as
// spelled when the key was opened. Owned by its RegistryKey.
class HiveRegistryKey : public RegistryKey::OpenKey {
 public:
  HiveRegistryKey(RegistryRoot root, UText<UTF8> path) : root_(root), path_(path) {}
  RegistryRoot Root() const noexcept { return root_; }
  UText<UTF8> Path() const noexcept { return path_.Text(); }

 private:
  RegistryRoot root_;
  CopiedUString<UTF8> path_;
};

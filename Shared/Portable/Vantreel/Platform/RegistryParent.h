#pragma once
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"

// The parent of a key operation (RegistryKeys.h): a hive's root, or an open key, made implicitly
// from either so that each operation takes both. Borrows the key.
class RegistryParent {
 public:
  RegistryParent(RegistryRoot root) noexcept : root_(root) {}               // NOLINT
  RegistryParent(const RegistryKey& key) noexcept : root_(), key_(&key) {}  // NOLINT

  RegistryRoot Root() const noexcept { return root_; }
  // The open key, or null for a hive's root. Borrowed: it must outlive the call.
  const RegistryKey* Key() const noexcept { return key_; }

 private:
  RegistryRoot root_;
  const RegistryKey* key_ = nullptr;
};

/*
 * Detects changes by comparing the hive's content version with the one Arm recorded, so nothing is
 * registered with the system and nothing runs between the calls.
 */
#include "Shared/Portable/Vantreel/Platform/RegistryChangeWatcher.h"

#include <utility>

#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"

RegistryChangeWatcher::RegistryChangeWatcher(RegistryKey key, bool watchSubtree,
                                             std::uint32_t filter)
    : key_(std::move(key)), watchSubtree_(watchSubtree), filter_(filter) {}

bool RegistryChangeWatcher::HasChanged() const {
  if (key_.IsEmpty()) {
    return false;
  }
  if (!armed_) {
    return true;
  }
  const auto* hiveKey = dynamic_cast<const HiveRegistryKey*>(key_.Get());
  return hiveKey == nullptr || HiveStoreOf(hiveKey->Root()).ContentVersion() != armedVersion_;
}

void RegistryChangeWatcher::Arm() {
  if (key_.IsEmpty()) {
    return;
  }
  // Read before armed_ is set, so a first Arm that throws leaves the watcher reporting a change.
  armedVersion_ = HiveStoreOf(HiveKeyOf(key_).Root()).ContentVersion();
  armed_ = true;
}

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"

// Tells whether the settings under a key may have changed since the owner last read them. The
// watcher starts "changed", so that the first test always reads. Arm clears that state; from then
// on any change of the key's hive, by this process, another one or an editor, counts, also one that
// did not touch the key (HiveStore::ContentVersion). The owner asks HasChanged before using what it
// cached, re-reads when it is true, and then calls Arm.
// Ownership: owns its key. Threads: belongs to one owner, which serialises its use.
class RegistryChangeWatcher {
 public:
  // REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET: subkeys added or removed, values set.
  static constexpr std::uint32_t kNameAndValueChanges = 5;

  // Takes over a key of the hive layer (RegistryKeys.h). The subtree flag and the filter are kept;
  // every change of the hive counts whatever they say.
  RegistryChangeWatcher(RegistryKey key, bool watchSubtree, std::uint32_t filter);

  // True when a key is held and the watcher was never armed or its hive changed since Arm.
  // Raises nothing.
  bool HasChanged() const;
  // When a key is held, records the hive's present state. Raises Windows::Error EBADF for a key
  // that was not opened by the hive layer.
  void Arm();

  bool WatchesSubtree() const noexcept { return watchSubtree_; }
  std::uint32_t Filter() const noexcept { return filter_; }

 private:
  RegistryKey key_;
  bool watchSubtree_;
  std::uint32_t filter_;
  bool armed_ = false;
  std::uint64_t armedVersion_ = 0;
};

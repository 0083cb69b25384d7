#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class LockedHashSet;

// The running digest of one console upload in progress: one algorithm's context, not the data.
struct HashSetInfo {
  explicit HashSetInfo(std::int32_t nid);

  std::int32_t nid;
  HashSet digests;
  // The digest was begun: a later chunk's Begin goes on with it. The holder's.
  bool begun = false;
  // A LockedHashSet holds the state; guarded by the map's lock.
  bool inUse = false;
  // Monotonic microseconds of the last time it was taken into use; guarded by the map's lock.
  std::int64_t lastUse = 0;
};

// The hash states of the console uploads in progress, keyed by the upload's declared digest in
// lower-case hexadecimal (compared byte for byte). A request takes a state for the length of one
// chunk through a LockedHashSet: Start for the first chunk (a new state), Open for the others;
// the holder's End finishes the upload and removes the state, its destruction without End puts
// the state back idle. Finish also removes every state left idle longer than UploadCleanupPeriod
// (read for each state). States live only in memory.
// Failures: GUIDNotInHashMap (no state for the key), LockedHashSetInUse (another holder has it);
// a failing operation changes nothing.
// Ownership: owns the states; a holder shares its state, so a state pruned or replaced while held
// stays valid for its holder, whose End or release then no longer touches the map's new entry.
// The map must outlive its holders. Threads: any; every operation runs under one lock.
class LockedHashSetMap {
 public:
  LockedHashSetMap() = default;
  LockedHashSetMap(const LockedHashSetMap&) = delete;
  LockedHashSetMap& operator=(const LockedHashSetMap&) = delete;

  // A new state for the key, replacing an idle one (its partial digest dropped).
  std::unique_ptr<LockedHashSet> Start(UText<UTF8> key, std::int32_t nid);
  // The key's idle state.
  std::unique_ptr<LockedHashSet> Open(UText<UTF8> key);
  // Removes the key's state, prunes, and answers the state's digest (its End must have run).
  OpenSSLHashValue Finish(UText<UTF8> key);
  // Puts the key's state back idle; its last use stays.
  void Release(UText<UTF8> key);
  // Removes the states idle for longer than UploadCleanupPeriod.
  void Prune();

  std::size_t SizeForTest();

 private:
  friend class LockedHashSet;
  using Entries = std::map<std::string, std::shared_ptr<HashSetInfo>>;

  // The entry of the key; GUIDNotInHashMap when there is none, or when it holds another state
  // than `held` (when given).
  Entries::iterator Find(UText<UTF8> key, const HashSetInfo* held = nullptr);
  OpenSSLHashValue Finish(UText<UTF8> key, const HashSetInfo* held);
  void Release(UText<UTF8> key, const HashSetInfo* held);
  void PruneLocked();

  Mutex lock_;  // guards entries_ and every state's inUse and lastUse
  Entries entries_;
};

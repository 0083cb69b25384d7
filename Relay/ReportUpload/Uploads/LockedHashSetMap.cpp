/*
 * Keeps a digest alive between the requests that carry one upload. Starting or opening marks the
 * entry in use and stamps the time, so a second request for the key is refused until the holder
 * releases or finishes it. Holders pass their state's address along with the key, which tells
 * their own entry from a later one.
 */
#include "Relay/ReportUpload/Uploads/LockedHashSetMap.h"

#include <vector>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Relay/ReportUpload/Uploads/LockedHashSet.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

HashSetInfo::HashSetInfo(std::int32_t algorithm) : nid(algorithm) {
  digests.SetAlgorithms(HashAlgorithmSet(algorithm));
}

std::unique_ptr<LockedHashSet> LockedHashSetMap::Start(UText<UTF8> key, std::int32_t nid) {
  CriticalSectionLock hold(lock_);
  const std::string name = key.StdString();
  const Entries::iterator found = entries_.find(name);
  if (found != entries_.end() && found->second->inUse) {
    throw LockedHashSetInUse();
  }
  // Built before the map is touched, so a failure here leaves the earlier entry in place.
  auto state = std::make_shared<HashSetInfo>(nid);
  state->inUse = true;
  state->lastUse = CurrentClock().MonotonicMicroseconds();
  entries_[name] = state;
  return std::make_unique<LockedHashSet>(*this, name, std::move(state));
}

std::unique_ptr<LockedHashSet> LockedHashSetMap::Open(UText<UTF8> key) {
  CriticalSectionLock hold(lock_);
  const Entries::iterator found = Find(key);
  if (found->second->inUse) {
    throw LockedHashSetInUse();
  }
  found->second->inUse = true;
  found->second->lastUse = CurrentClock().MonotonicMicroseconds();
  return std::make_unique<LockedHashSet>(*this, found->first, found->second);
}

OpenSSLHashValue LockedHashSetMap::Finish(UText<UTF8> key) { return Finish(key, nullptr); }

void LockedHashSetMap::Release(UText<UTF8> key) { Release(key, nullptr); }

void LockedHashSetMap::Prune() {
  CriticalSectionLock hold(lock_);
  PruneLocked();
}

std::size_t LockedHashSetMap::SizeForTest() {
  CriticalSectionLock hold(lock_);
  return entries_.size();
}

LockedHashSetMap::Entries::iterator LockedHashSetMap::Find(UText<UTF8> key,
                                                           const HashSetInfo* held) {
  const Entries::iterator found = entries_.find(key.StdString());
  if (found == entries_.end() || (held != nullptr && found->second.get() != held)) {
    throw GUIDNotInHashMap();
  }
  return found;
}

OpenSSLHashValue LockedHashSetMap::Finish(UText<UTF8> key, const HashSetInfo* held) {
  CriticalSectionLock hold(lock_);
  const Entries::iterator found = Find(key, held);
  // This share keeps the state alive after its entry is erased, for the digest read at the end.
  const std::shared_ptr<HashSetInfo> state = found->second;
  entries_.erase(found);
  // Must follow the erase: pruning first could remove this very entry by its age and leave the
  // iterator dangling.
  PruneLocked();
  return state->digests.Receiver(state->nid)->HashValue();
}

void LockedHashSetMap::Release(UText<UTF8> key, const HashSetInfo* held) {
  CriticalSectionLock hold(lock_);
  Find(key, held)->second->inUse = false;
}

void LockedHashSetMap::PruneLocked() {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  for (Entries::iterator entry = entries_.begin(); entry != entries_.end();) {
    // Age counts from when the state was last taken, as releasing sets no new time. At 72 hours
    // the limit is 259200000000 microseconds, and an entry of exactly that age stays.
    if (now - entry->second->lastUse > UploadCleanupPeriod()) {
      entry = entries_.erase(entry);
    } else {
      ++entry;
    }
  }
}

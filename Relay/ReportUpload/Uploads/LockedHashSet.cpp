/*
 * Feeds the chunks of one upload into a digest that outlives each request. The first chunk begins
 * it, later ones continue it, and the holder finally either finishes the upload or gives the state
 * back.
 */
#include "Relay/ReportUpload/Uploads/LockedHashSet.h"

#include <utility>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Relay/ReportUpload/Uploads/LockedHashSetMap.h"

LockedHashSet::LockedHashSet(LockedHashSetMap& map, std::string key,
                             std::shared_ptr<HashSetInfo> state)
    : map_(map), key_(std::move(key)), state_(std::move(state)) {}

LockedHashSet::~LockedHashSet() {
  if (finished_) {
    return;
  }
  try {
    // Passing the state's address keeps this from marking idle a newer state under the same key.
    map_.Release(key_, state_.get());
  } catch (const GUIDNotInHashMap&) {
    // Pruned or replaced while held: nothing of the map is this holder's any more.
  }
}

void LockedHashSet::Begin() {
  if (!state_->begun) {
    state_->digests.Begin();
    state_->begun = true;
  }
}

void LockedHashSet::Write(const char* begin, const char* end) {
  state_->digests.Write(begin, end);
}

void LockedHashSet::End() {
  // Does nothing if a chunk already began the digest.
  Begin();
  state_->digests.End();
  finalDigest_ = map_.Finish(key_, state_.get());
  finished_ = true;
}

const OpenSSLHashValue& LockedHashSet::HashValue() const {
  if (!finished_) {
    throw HashCalculationNotFinished();
  }
  return finalDigest_;
}

#pragma once
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

class LockedHashSetMap;
struct HashSetInfo;

// One request's exclusive hold on the hash state of a console upload (LockedHashSetMap): the
// chunk's bytes go to the state's digest, which the first chunk's Begin begins and every later
// chunk's bytes continue (a hash receiver's Begin would start it anew). End ends the digest and finishes the upload (the state
// leaves the map; HashValue gives the digest); destruction without End puts the state back idle
// with its digest so far. Made by LockedHashSetMap::Start and Open only.
// Failures: HashValue before End raises HashCalculationNotFinished; End raises what
// LockedHashSetMap::Finish raises. Ownership: shares the state; borrows the map, which must
// outlive it. Threads: the request's.
class LockedHashSet : public DataReceiver {
 public:
  LockedHashSet(LockedHashSetMap& map, std::string key, std::shared_ptr<HashSetInfo> state);
  ~LockedHashSet() override;
  LockedHashSet(const LockedHashSet&) = delete;
  LockedHashSet& operator=(const LockedHashSet&) = delete;

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  const OpenSSLHashValue& HashValue() const;

 private:
  LockedHashSetMap& map_;
  const std::string key_;
  std::shared_ptr<HashSetInfo> state_;
  OpenSSLHashValue finalDigest_;
  bool finished_ = false;
};

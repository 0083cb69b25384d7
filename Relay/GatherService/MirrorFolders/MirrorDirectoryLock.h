#pragma once
#include <mutex>
#include <set>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The folders of the mirror root that some activity (a site gather, an archived-site unpack, a
// deleter) is working on, so that two of them never share one. An in-process set of paths, compared
// by their text with ASCII letter case ignored; nothing is written to disk and nothing ever waits:
// a second claimant fails at once. Hold it through MirrorDirectoryLockToken. The run makes one for
// its mirror root and gives it to every activity there (through the gather state).
//
// Threads: any; one mutex held only for a lookup and an insertion or erasure.
class MirrorDirectoryLock {
 public:
  MirrorDirectoryLock() = default;
  MirrorDirectoryLock(const MirrorDirectoryLock&) = delete;
  MirrorDirectoryLock& operator=(const MirrorDirectoryLock&) = delete;

  // Adds the path; false when it is already locked (nothing changes).
  bool TryAcquire(const FileLocation& path);
  // Removes the path when it is locked.
  void Release(const FileLocation& path) noexcept;

 private:
  struct IgnoringCase {
    bool operator()(const FileLocation& a, const FileLocation& b) const noexcept;
  };

  std::mutex mutex_;
  std::set<FileLocation, IgnoringCase> locked_;
};

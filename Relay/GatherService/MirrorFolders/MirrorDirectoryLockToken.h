#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class MirrorDirectoryLock;

// One holder's lock on one mirror folder (MirrorDirectoryLock), normally on the holder's stack: the
// lock lasts exactly as long as the token, and every way out of its scope releases it. A token
// locks at most one folder; a failed attempt leaves it not held and releases nothing. It borrows
// the registry, which must outlive it.
class MirrorDirectoryLockToken {
 public:
  explicit MirrorDirectoryLockToken(MirrorDirectoryLock& locks) noexcept : locks_(locks) {}
  ~MirrorDirectoryLockToken();
  MirrorDirectoryLockToken(const MirrorDirectoryLockToken&) = delete;
  MirrorDirectoryLockToken& operator=(const MirrorDirectoryLockToken&) = delete;

  // Locks the folder for this token; false when another token holds it (this one stays not held).
  // A token already held raises MirrorLockTokenAlreadyHeld.
  bool TryAcquireLock(const FileLocation& path);
  // As TryAcquireLock; a folder held elsewhere raises MirrorFolderAlreadyLocked.
  void AcquireLock(const FileLocation& path);
  bool IsHeld() const noexcept { return held_; }

 private:
  MirrorDirectoryLock& locks_;
  bool held_ = false;
  FileLocation path_;
};

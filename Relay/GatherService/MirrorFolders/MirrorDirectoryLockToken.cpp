/*
 * Claims a folder in the shared registry for one token and gives it back in the destructor, but
 * only when the claim succeeded, so a failed token cannot free another holder's lock.
 */
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"

#include "Relay/GatherService/MirrorFolders/Errors.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"

MirrorDirectoryLockToken::~MirrorDirectoryLockToken() {
  if (held_) {
    locks_.Release(path_);
  }
}

bool MirrorDirectoryLockToken::TryAcquireLock(const FileLocation& path) {
  if (held_) {
    throw MirrorLockTokenAlreadyHeld();
  }
  // Kept for the destructor, which must release the same path.
  path_ = path;
  held_ = locks_.TryAcquire(path_);
  return held_;
}

void MirrorDirectoryLockToken::AcquireLock(const FileLocation& path) {
  if (!TryAcquireLock(path)) {
    throw MirrorFolderAlreadyLocked();
  }
}

/*
 * Keeps the paths of locked mirror folders in one container guarded by a mutex, so a path is
 * locked exactly while it is stored there.
 */
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"

#include "Relay/GatherService/MirrorFolders/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

MirrorFolderAlreadyLocked::MirrorFolderAlreadyLocked()
    : ExceptionPL("MirrorDirectoryLock: Cannot acquire lock... already locked") {}

MirrorLockTokenAlreadyHeld::MirrorLockTokenAlreadyHeld()
    : ExceptionPL("MirrorDirectoryLockToken: AcquireLock called when it is already locked") {}

bool MirrorDirectoryLock::IgnoringCase::operator()(const FileLocation& a,
                                                   const FileLocation& b) const noexcept {
  // Paths differing only in case are equivalent under this order, as neither is less.
  return CompareTextIgnoringCase(a.Text(), b.Text()) < 0;
}

bool MirrorDirectoryLock::TryAcquire(const FileLocation& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  // The insertion fails when the path is already present, so a second caller gets false at once
  // instead of waiting.
  return locked_.insert(path).second;
}

void MirrorDirectoryLock::Release(const FileLocation& path) noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  locked_.erase(path);
}

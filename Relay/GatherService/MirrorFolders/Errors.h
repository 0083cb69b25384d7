#pragma once
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

// Failures of the mirror directory lock. Both are ExceptionPLs with fixed messages.

// The folder is locked by another token: "MirrorDirectoryLock: Cannot acquire lock... already
// locked".
class MirrorFolderAlreadyLocked : public ExceptionPL {
 public:
  MirrorFolderAlreadyLocked();
};
// A token that holds a lock was asked for another (a programming error; the first lock stays):
// "MirrorDirectoryLockToken: AcquireLock called when it is already locked".
class MirrorLockTokenAlreadyHeld : public ExceptionPL {
 public:
  MirrorLockTokenAlreadyHeld();
};

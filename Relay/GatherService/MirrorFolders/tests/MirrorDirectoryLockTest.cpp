/*
 * Checks that one folder has at most one holder, whatever the letter case of its path, and that
 * one token holds at most one folder. The registry only compares path text, so the folders named
 * here need not exist on disk.
 */
#include <gtest/gtest.h>

#include "Relay/GatherService/MirrorFolders/Errors.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"

namespace {

const char* const kAlreadyLocked = "MirrorDirectoryLock: Cannot acquire lock... already locked";

// Turns both outcomes into text, so that a single comparison checks that the claim failed and with
// which message.
std::string AcquireFailure(MirrorDirectoryLockToken& token, const char* path) {
  try {
    token.AcquireLock(FileLocation(path));
  } catch (const ExceptionPL& error) {
    return error.Message().StdString();
  }
  return "acquired";
}

TEST(MirrorDirectoryLockTest, ASecondTokenOnTheSameFolderInAnyCaseFails) {
  MirrorDirectoryLock locks;
  // The first spelling equals the held path and the second differs from it only in case.
  for (const char* second : {"/m/lock1/enterprisemirror_3_47", "/M/LOCK1/EnterpriseMirror_3_47"}) {
    SCOPED_TRACE(second);
    {
      MirrorDirectoryLockToken first(locks);
      first.AcquireLock(FileLocation("/m/lock1/enterprisemirror_3_47"));
      {
        MirrorDirectoryLockToken other(locks);
        EXPECT_EQ(AcquireFailure(other, second), kAlreadyLocked);
        EXPECT_FALSE(other.IsHeld());
        // The failed token goes here and must leave the first one's lock in place.
      }
      // Fails only while the first lock is still registered, so it would succeed if the destructor
      // of the failed token had released the path.
      MirrorDirectoryLockToken again(locks);
      EXPECT_FALSE(again.TryAcquireLock(FileLocation(second)));
      EXPECT_TRUE(first.IsHeld());
    }
    // The first token is gone by now. It released the lower-case spelling, which must free the
    // folder for the other spelling too.
    MirrorDirectoryLockToken third(locks);
    EXPECT_EQ(AcquireFailure(third, second), "acquired");
  }
}

TEST(MirrorDirectoryLockTest, ATokenLocksOneFolderInItsLife) {
  MirrorDirectoryLock locks;
  MirrorDirectoryLockToken token(locks);
  token.AcquireLock(FileLocation("/m/lock2/a"));
  // Both a new folder and the one already held are refused, because the token checks its own state
  // before it looks at the path.
  for (const char* path : {"/m/lock2/b", "/m/lock2/a"}) {
    try {
      token.AcquireLock(FileLocation(path));
      ADD_FAILURE() << "a second lock on one token";
    } catch (const MirrorLockTokenAlreadyHeld& error) {
      EXPECT_EQ(error.Message().StdString(),
                "MirrorDirectoryLockToken: AcquireLock called when it is already locked");
    }
  }
  // The first lock stays and nothing else was locked.
  EXPECT_FALSE(locks.TryAcquire(FileLocation("/m/lock2/a")));
  // Succeeds only if the refused call did not register this path.
  EXPECT_TRUE(locks.TryAcquire(FileLocation("/m/lock2/b")));
  locks.Release(FileLocation("/m/lock2/b"));
}

}  // namespace

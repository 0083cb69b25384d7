#include "Relay/StateRootLock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Relay/Errors.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::StartsWith;

// An account that is not the test's: the files of "another account".
constexpr uid_t kOtherAccount = 65534;

struct StateRootLockTest : ::testing::Test {
  ScratchDirectory scratch;
  std::string LockPath() const { return scratch.Path(StateRootLock::kFileName); }
  // The file at the lock's path as the kernel has it, not followed.
  struct stat Entry() const {
    struct stat entry {};
    EXPECT_EQ(::lstat(LockPath().c_str(), &entry), 0);
    return entry;
  }
  // The lock as another process holds it: its own open file description.
  HandleHolder Hold() const {
    HandleHolder held(::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    return held;
  }
  // The message of the failure the lock of the root raises.
  template <class Failure>
  std::string FailureOfLock() const {
    try {
      const StateRootLock lock(scratch.Location());
    } catch (const Failure& failure) {
      return failure.what();
    }
    ADD_FAILURE() << "the lock was taken";
    return "";
  }
};

// Whatever stands at the lock's path that is not the relay's own private file is never opened: what
// it leads to keeps its bytes, and the relay locks a fresh file of its own, mode 0600, one link,
// holding its process ID.
TEST_F(StateRootLockTest, AnythingButTheRelaysOwnFileIsReplacedUnwritten) {
  const std::string elsewhere = scratch.Path("elsewhere");
  const struct {
    const char* name;
    bool needsRoot;
    std::function<void()> plant;
  } cases[] = {
      {"a hard link", false,
       [&] { std::filesystem::create_hard_link(elsewhere, LockPath()); }},
      {"a symbolic link", false,
       [&] { std::filesystem::create_symlink(elsewhere, LockPath()); }},
      {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(LockPath().c_str(), 0644), 0); }},
      {"a file others may open", false,
       [&] {
         WriteFile(LockPath(), "1\n");
         std::filesystem::permissions(LockPath(), std::filesystem::perms(0644));
       }},
      {"a file of another account", true,
       [&] {
         WriteFile(LockPath(), "1\n");
         ASSERT_EQ(::chown(LockPath().c_str(), kOtherAccount, kOtherAccount), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      // Only root gives a file to another account.
      continue;
    }
    std::filesystem::remove(LockPath());
    WriteFile(elsewhere, "kept");
    c.plant();
    std::optional<StateRootLock> lock;
    ASSERT_NO_THROW(lock.emplace(scratch.Location()));
    const struct stat entry = Entry();
    EXPECT_TRUE(S_ISREG(entry.st_mode));
    EXPECT_EQ(entry.st_nlink, 1u);
    EXPECT_EQ(entry.st_uid, ::geteuid());
    EXPECT_EQ(entry.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(LockPath()), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(ReadFile(elsewhere), "kept");
    EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), 1u);
    // Held: a second relay cannot take it.
    EXPECT_EQ(FailureOfLock<StateRootInUse>(),
              "Another VYDRelay runs on this state root (pid " + std::to_string(::getpid()) +
                  ").");
  }
}

// A hard link at the lock's path is replaced before anything opens or locks it: the file it
// shares, locked by another process, is no relay of this root.
TEST_F(StateRootLockTest, AHardLinkToAFileAnotherProcessLocksIsReplacedNotTaken) {
  const std::string elsewhere = scratch.Path("elsewhere");
  WriteFile(elsewhere, "kept");
  // Another process's lock: a lock of an open file description of its own.
  const HandleHolder held(::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  std::filesystem::create_hard_link(elsewhere, LockPath());
  std::optional<StateRootLock> lock;
  ASSERT_NO_THROW(lock.emplace(scratch.Location()));
  EXPECT_EQ(Entry().st_nlink, 1u);
  EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), 1u);
  EXPECT_EQ(ReadFile(elsewhere), "kept");
}

// The relay's own file is taken as it is and kept: its inode stays, only the ID is written.
TEST_F(StateRootLockTest, TheRelaysOwnFileIsKept) {
  { const StateRootLock first(scratch.Location()); }
  const ino_t inode = Entry().st_ino;
  WriteFile(LockPath(), "99999999\n");
  const StateRootLock lock(scratch.Location());
  EXPECT_EQ(Entry().st_ino, inode);
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(::getpid()) + "\n");
}

// A file that cannot be taken or replaced ends the start with a line that names it, and is left
// as it was: another account's file its process holds, a folder in its place.
TEST_F(StateRootLockTest, WhatCannotBeReplacedEndsTheStartNamingTheFile) {
  const std::string prefix = "Cannot lock the state root with " + LockPath() + ": ";
  ASSERT_TRUE(std::filesystem::create_directory(LockPath()));
  EXPECT_THAT(FailureOfLock<StateRootLockFailed>(), StartsWith(prefix));
  EXPECT_TRUE(std::filesystem::is_directory(LockPath()));
  std::filesystem::remove(LockPath());

  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root gives a file to another account";
  }
  WriteFile(LockPath(), "1\n");
  ASSERT_EQ(::chown(LockPath().c_str(), kOtherAccount, kOtherAccount), 0);
  const HandleHolder held = Hold();
  EXPECT_EQ(FailureOfLock<StateRootLockFailed>(),
            prefix + "the file belongs to another account (uid 65534), whose process holds it");
  EXPECT_EQ(Entry().st_uid, kOtherAccount);
  EXPECT_EQ(ReadFile(LockPath()), "1\n");
}

// A file of the relay's account that others may open, held by a process: a relay of an older
// build that runs. It is not replaced while held, so that two relays never share the root.
TEST_F(StateRootLockTest, AnOpenFileOfTheAccountIsNotReplacedWhileHeld) {
  WriteFile(LockPath(), "4242\n");
  std::filesystem::permissions(LockPath(), std::filesystem::perms(0644));
  const ino_t inode = Entry().st_ino;
  {
    const HandleHolder held = Hold();
    EXPECT_EQ(FailureOfLock<StateRootInUse>(),
              "Another VYDRelay runs on this state root (pid 4242).");
    EXPECT_EQ(Entry().st_ino, inode);
  }
  const StateRootLock lock(scratch.Location());
  EXPECT_EQ(Entry().st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(::getpid()) + "\n");
}

}  // namespace

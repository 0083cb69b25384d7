#include "Shared/Portable/Vantreel/HTTP/Server/ServedFileCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/DeletedFilesHeldOpen.h"
#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// Waits until the system's coarse clock, from which a file system without fine stamps takes a
// file's status change time, has passed the file's: a change made after that moves the time, where
// a change made in the same tick as the last one could leave it as it was.
void WaitUntilTheStatusChangeIsPast(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const auto past = [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > status.st_ctim.tv_sec ||
           (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec);
  };
  for (int wait = 0; wait < 10'000 && !past(); ++wait) {
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
  }
  ASSERT_TRUE(past());
}

// Sets an access ACL on the file that refuses the account 65534 everything and gives the owner,
// the group (and the mask) and the others what its mode gives them, so that the mode stays as it
// is. The system call, not the command, which a machine may lack. False when the file system
// takes no ACL.
bool SetACLKeepingTheMode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoID = 0xFFFFFFFF;
  const auto bits = [&](int shift) { return static_cast<std::uint16_t>((status.st_mode >> shift) & 7); };
  // The header (version 2) and the entries in the order of their tags: the owner, a named
  // account, the group, the mask, the others.
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, bits(6), kNoID}, {0x02, 0, 65534}, {0x04, bits(3), kNoID},
                           {0x10, bits(3), kNoID}, {0x20, bits(0), kNoID}};
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  if (::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
    EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
    return false;
  }
  struct stat after {};
  EXPECT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, status.st_mode);
  return true;
}

std::string ReadAll(const WindowsPlatform::FileReadingPath& path) {
  std::string bytes(path.OpenedSize(), '\0');
  const ssize_t read = ::pread(path.Descriptor(), bytes.data(), bytes.size(), 0);
  bytes.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
  return bytes;
}

class ServedFileCacheTest : public ::testing::Test {
 protected:
  void Open(WindowsPlatform::FileReadingPath& path, const std::string& name) {
    const FileName names[] = {FileName(name.c_str())};
    cache_.Open(path, root_, scratch_.Location(), names);
  }

  FakeClock clock_;
  const ScopedClock installed_{clock_};
  ScratchDirectory scratch_;
  const HandleHolder rootHolder_{
      ::open(scratch_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int root_ = rootHolder_.Get();
  ServedFileCache cache_;
};

TEST_F(ServedFileCacheTest, KeepsAtMostItsBoundAndClosesWhatGoesUnused) {
  ASSERT_GE(root_, 0);
  // Every kept file holds a descriptor, as the server's own limit allows for; the process's limit
  // is put back after the test.
  struct RestoredLimit {
    rlimit saved{};
    RestoredLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~RestoredLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restored;
  ASSERT_GE(RaiseOpenFileLimit(ServedFileCache::kMostFiles + 256),
            ServedFileCache::kMostFiles + 256);
  for (std::size_t i = 0; i < ServedFileCache::kMostFiles + 10; ++i) {
    WriteFile(scratch_.Path("f" + std::to_string(i)), "file " + std::to_string(i));
    WindowsPlatform::FileReadingPath path;
    Open(path, "f" + std::to_string(i));
    EXPECT_EQ(ReadAll(path), "file " + std::to_string(i));
  }
  EXPECT_EQ(cache_.CountForTest(), ServedFileCache::kMostFiles);

  // A kept file deleted and never asked for again holds its space only until it goes unused.
  for (std::size_t i = 0; i < ServedFileCache::kMostFiles; ++i) {
    fs::remove(scratch_.Path("f" + std::to_string(i)));
  }
  EXPECT_EQ(DeletedFilesHeldOpen(scratch_.Path()), ServedFileCache::kMostFiles);
  clock_.Advance(ServedFileCache::kIdleMicroseconds - 1);
  WindowsPlatform::FileReadingPath last;
  Open(last, "f" + std::to_string(ServedFileCache::kMostFiles));
  EXPECT_EQ(DeletedFilesHeldOpen(scratch_.Path()), ServedFileCache::kMostFiles);
  clock_.Advance(ServedFileCache::kIdleMicroseconds);
  WindowsPlatform::FileReadingPath other;
  Open(other, "f" + std::to_string(ServedFileCache::kMostFiles + 1));
  EXPECT_EQ(DeletedFilesHeldOpen(scratch_.Path()), 0u);
  EXPECT_EQ(cache_.CountForTest(), 1u);
}

// A look that closes one idle file and keeps a newer one still closes that one within its own idle
// time, with no other open to call it: the owner's wake-up (NextIdleClose) comes for it.
TEST_F(ServedFileCacheTest, AFileKeptPastALookThatClosedAnotherClosesInItsTime) {
  ASSERT_GE(root_, 0);
  WriteFile(scratch_.Path("old"), "old");
  WriteFile(scratch_.Path("new"), "new");
  {
    WindowsPlatform::FileReadingPath first;
    Open(first, "old");
  }
  clock_.Advance(ServedFileCache::kIdleMicroseconds / 2);
  const std::int64_t newUse = clock_.MonotonicMicroseconds();
  {
    WindowsPlatform::FileReadingPath second;
    Open(second, "new");
  }
  fs::remove(scratch_.Path("old"));
  fs::remove(scratch_.Path("new"));
  ASSERT_EQ(DeletedFilesHeldOpen(scratch_.Path()), 2u);

  const std::int64_t latest =
      newUse + ServedFileCache::kIdleMicroseconds + ServedFileCache::kIdleCheckMicroseconds;
  for (int wake = 0; wake < 100 && DeletedFilesHeldOpen(scratch_.Path()) != 0; ++wake) {
    const std::int64_t due = cache_.NextIdleClose();
    ASSERT_LE(due, latest) << "wake " << wake << ", kept " << cache_.CountForTest();
    clock_.AdvanceTo(std::max(due, clock_.MonotonicMicroseconds()));
    cache_.CloseIdle(clock_.MonotonicMicroseconds());
    if (wake == 0) {
      // The first look closed the older file alone.
      EXPECT_EQ(cache_.CountForTest(), 1u);
    }
  }
  EXPECT_EQ(DeletedFilesHeldOpen(scratch_.Path()), 0u);
  EXPECT_EQ(cache_.NextIdleClose(), Clock::kNoDeadline);
}

// A kept file is shared while its path leads to it; a change of its mode or owners makes the path
// be opened again (with the access of the moment), and a path that fails to open keeps nothing.
TEST_F(ServedFileCacheTest, AnAccessChangeOpensThePathAgain) {
  ASSERT_GE(root_, 0);
  WriteFile(scratch_.Path("f"), "bytes");
  WindowsPlatform::FileReadingPath first;
  Open(first, "f");
  WindowsPlatform::FileReadingPath again;
  Open(again, "f");
  EXPECT_EQ(again.Descriptor(), first.Descriptor());
  EXPECT_EQ(again.OpenedIdentity(), first.OpenedIdentity());

  ASSERT_EQ(::chmod(scratch_.Path("f").c_str(), 0400), 0);
  WindowsPlatform::FileReadingPath changed;
  Open(changed, "f");
  EXPECT_NE(changed.Descriptor(), first.Descriptor());
  EXPECT_EQ(changed.OpenedIdentity(), first.OpenedIdentity());
  EXPECT_EQ(changed.OpenedAccess().mode & 0777, 0400u);
  EXPECT_EQ(ReadAll(changed), "bytes");

  fs::remove(scratch_.Path("f"));
  WindowsPlatform::FileReadingPath gone;
  EXPECT_THROW(Open(gone, "f"), FileNotFoundError);
  EXPECT_EQ(cache_.CountForTest(), 0u);
}

// A location the caller resolved is kept as a path below the root is: shared while it still leads
// to the same file (through a link too, as the open follows links), opened again once another
// file took its name, and not kept once nothing is there.
TEST_F(ServedFileCacheTest, ALocationIsKeptWhileItLeadsToTheSameFile) {
  WriteFile(scratch_.Path("target"), "first");
  fs::create_symlink(scratch_.Path("target"), scratch_.Path("link"));
  for (const char* name : {"target", "link"}) {
    SCOPED_TRACE(name);
    const FileLocation location = scratch_.Location(name);
    WindowsPlatform::FileReadingPath first;
    cache_.OpenAt(first, location);
    WindowsPlatform::FileReadingPath again;
    cache_.OpenAt(again, location);
    EXPECT_EQ(again.Descriptor(), first.Descriptor());
    EXPECT_EQ(ReadAll(again), "first");
  }
  WriteFile(scratch_.Path("other"), "second!");
  fs::rename(scratch_.Path("other"), scratch_.Path("target"));
  for (const char* name : {"target", "link"}) {
    SCOPED_TRACE(name);
    WindowsPlatform::FileReadingPath replaced;
    cache_.OpenAt(replaced, scratch_.Location(name));
    EXPECT_EQ(ReadAll(replaced), "second!");
  }
  EXPECT_EQ(cache_.CountForTest(), 2u);
  fs::remove(scratch_.Path("target"));
  for (const char* name : {"target", "link"}) {
    SCOPED_TRACE(name);
    WindowsPlatform::FileReadingPath gone;
    EXPECT_THROW(cache_.OpenAt(gone, scratch_.Location(name)), FileNotFoundError);
  }
  EXPECT_EQ(cache_.CountForTest(), 0u);
}

// An ACL set on a kept file leaves its mode, owners and inode alone: the path is opened again all
// the same, as a fresh open would have been refused or let through by the ACL.
TEST_F(ServedFileCacheTest, AnACLChangeOpensThePathAgain) {
  ASSERT_GE(root_, 0);
  WriteFile(scratch_.Path("f"), "bytes");
  WaitUntilTheStatusChangeIsPast(scratch_.Path("f"));
  WindowsPlatform::FileReadingPath first;
  Open(first, "f");
  WindowsPlatform::FileReadingPath again;
  Open(again, "f");
  ASSERT_EQ(again.Descriptor(), first.Descriptor());

  if (!SetACLKeepingTheMode(scratch_.Path("f"))) {
    GTEST_SKIP() << "the scratch folder's file system takes no ACL";
  }
  WindowsPlatform::FileReadingPath changed;
  Open(changed, "f");
  EXPECT_NE(changed.Descriptor(), first.Descriptor());
  EXPECT_EQ(changed.OpenedIdentity(), first.OpenedIdentity());
  EXPECT_EQ(changed.OpenedAccess().mode, first.OpenedAccess().mode);
  EXPECT_EQ(ReadAll(changed), "bytes");
  EXPECT_EQ(cache_.CountForTest(), 1u);
}

}  // namespace

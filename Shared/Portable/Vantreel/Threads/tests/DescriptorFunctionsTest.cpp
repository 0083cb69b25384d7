/*
 * Checks the descriptor helpers against real files, pipes and /dev/null: retrying, reading to the
 * end, writing, copying, closing and syncing. Most helpers answer 0 or an errno value, which the
 * tests compare directly, while the opening ones answer an empty holder and leave the reason in
 * errno. FileWith supplies the source files, already rewound, so a test that wants another
 * starting offset seeks after calling it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

// A temporary file holding `bytes`, open for reading and removed at once.
HandleHolder FileWith(const std::string& bytes) {
  // The pattern is changed in place to the name really created, which is why a writable string is
  // passed and the same string is unlinked afterwards.
  std::string path = (std::filesystem::temp_directory_path() / "descriptors-XXXXXX").string();
  HandleHolder file = CreateUniqueFile(path.data());
  EXPECT_FALSE(file.IsEmpty());
  unlink(path.c_str());
  EXPECT_EQ(WriteAll(file.Get(), bytes.data(), bytes.size()), 0u);
  // Writing left the offset at the end; without the rewind a reader would find nothing.
  EXPECT_EQ(lseek(file.Get(), 0, SEEK_SET), 0);
  return file;
}

TEST(DescriptorFunctionsTest, RetryOnInterruptRepeatsOnlyInterruptedCalls) {
  const struct {
    const char* name;
    int failingErrno;
    int expectedCalls;
    int expectedResult;
  } kCases[] = {
      {"InterruptedTwiceThenDone", EINTR, 3, 7},
      {"OtherFailureReturnsAtOnce", EIO, 1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = RetryOnInterrupt([&] {
      // The first two calls fail and the third gives 7. With EINTR all three happen; with EIO the
      // first -1 must come straight back, so the count stays at 1.
      if (++calls < 3) {
        errno = c.failingErrno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(result, c.expectedResult);
  }
}

// Exactly the limit is read; one byte more is refused. Sizes span several read chunks.
TEST(DescriptorFunctionsTest, ReadToEndAppendsUpToItsLimit) {
  const struct {
    std::size_t size;
    std::size_t limit;
    std::uint32_t error;
  } kCases[] = {
      {0, 0, 0},
      {0, 10, 0},
      {10, 10, 0},
      {11, 10, EFBIG},
      {1, 0, EFBIG},
      {200'000, 200'000, 0},
      {200'001, 200'000, EFBIG},
      {150'000, std::string::npos, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) {
      // The pattern repeats every 23 bytes, which divides no power of two, so a lost or doubled
      // chunk of such a size shifts the text and fails the comparison.
      content[i] = static_cast<char>('a' + i % 23);
    }
    const HandleHolder file = FileWith(content);
    // Text already in the string must survive, since ReadToEnd appends.
    std::string bytes = "kept:";
    EXPECT_EQ(ReadToEnd(file.Get(), bytes, c.limit), c.error);
    if (c.error == 0) {
      EXPECT_EQ(bytes, "kept:" + content);
    } else {
      // After a refusal only the size is bounded: the 5 bytes of the prefix, the limit, and one
      // byte that proves there was more. For 11 bytes and a limit of 10 that is at most 16.
      EXPECT_LE(bytes.size(), 5 + c.limit + 1);
    }
  }
}

TEST(DescriptorFunctionsTest, ReadToEndAndWriteAllReportTheFailingCall) {
  std::string bytes;
  EXPECT_EQ(ReadToEnd(-1, bytes, 10), static_cast<std::uint32_t>(EBADF));
  const HandleHolder readOnly = OpenDescriptor("/dev/null", O_RDONLY);
  EXPECT_EQ(WriteAll(readOnly.Get(), "y", 1), static_cast<std::uint32_t>(EBADF));
  EXPECT_EQ(WriteAll(readOnly.Get(), "", 0), 0u);  // nothing to write is no call at all
}

// A pipe takes the fallback of reads and writes; a file the kernel's copy. Both copy from the
// current offset of the source.
TEST(DescriptorFunctionsTest, CopyToEndCopiesTheRestIntoFilesAndPipes) {
  std::string content(300'000, 'r');
  // Replaces five bytes with five, so the content stays 300,000 bytes long and the rest is
  // 299,995.
  content.replace(0, 5, "head:");
  const std::string rest = content.substr(5);

  const HandleHolder toFile = FileWith(content);
  ASSERT_EQ(lseek(toFile.Get(), 5, SEEK_SET), 5);
  const HandleHolder target = FileWith("");
  EXPECT_EQ(CopyToEnd(toFile.Get(), target.Get()), 0u);
  // The copy moved the target's offset to its end, so it is rewound before being read back.
  ASSERT_EQ(lseek(target.Get(), 0, SEEK_SET), 0);
  std::string copied;
  EXPECT_EQ(ReadToEnd(target.Get(), copied, content.size()), 0u);
  EXPECT_EQ(copied, rest);

  const HandleHolder toPipe = FileWith(content);
  ASSERT_EQ(lseek(toPipe.Get(), 5, SEEK_SET), 5);
  HandleHolder readEnd;
  HandleHolder writeEnd;
  MakePipe(readEnd, writeEnd);
  std::string piped;
  // The reader has to run during the copy: a pipe holds far less than 300,000 bytes by default,
  // and the writer would block for ever once it was full.
  std::thread reader([&] { ReadToEnd(readEnd.Get(), piped, content.size()); });
  EXPECT_EQ(CopyToEnd(toPipe.Get(), writeEnd.Get()), 0u);
  // The reader sees the end of the data only when the last write end is closed; without this the
  // join would never return.
  writeEnd.Reset();
  reader.join();
  EXPECT_EQ(piped, rest);
}

TEST(DescriptorFunctionsTest, DescriptorsAreCloseOnExecAndCloseReportsItsFailure) {
  HandleHolder readEnd;
  HandleHolder writeEnd;
  MakePipe(readEnd, writeEnd);
  const HandleHolder opened = OpenDescriptor("/dev/null", O_RDONLY);
  const HandleHolder openedAt = OpenDescriptorAt(AT_FDCWD, "/dev/null", O_RDONLY);
  const HandleHolder* const holders[] = {&readEnd, &writeEnd, &opened, &openedAt};
  for (const HandleHolder* holder : holders) {
    ASSERT_FALSE(holder->IsEmpty());
    EXPECT_NE(fcntl(holder->Get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(OpenDescriptor("/nonexistent/x", O_RDONLY).IsEmpty());
  // Read after the empty temporary holder is destroyed, so its destructor must leave errno alone
  // too.
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(writeEnd.Close(), 0u);
  EXPECT_TRUE(writeEnd.IsEmpty());
  EXPECT_EQ(writeEnd.Close(), 0u);  // an empty holder closes nothing
  // Two holders own the same number here on purpose. Once readEnd has closed it, the second close
  // meets an unused number, and nothing may open a descriptor in between or that one would be
  // closed instead.
  HandleHolder stale(readEnd.Get());
  EXPECT_EQ(readEnd.Close(), 0u);
  EXPECT_EQ(stale.Close(), static_cast<std::uint32_t>(EBADF));
}

TEST(DescriptorFunctionsTest, SyncFolderNeedsAFolder) {
  EXPECT_EQ(SyncFolder(std::filesystem::temp_directory_path().c_str()), 0u);
  EXPECT_EQ(SyncFolder("/nonexistent"), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(SyncFolder("/dev/null"), static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(SyncDescriptor(-1), static_cast<std::uint32_t>(EBADF));
}

// A file and its folder share one file system; /proc is another. Either may be synced by name.
TEST(DescriptorFunctionsTest, FileSystemsAreFoundAndSyncedThroughAnyItemOnThem) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string file = (folder / ("sync-fs-" + std::to_string(getpid()))).string();
  HandleHolder created(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_FALSE(created.IsEmpty());
  // The start values make untouched outputs fail: file and folder begin different but must end
  // equal, file and proc begin equal but must end different.
  std::uint64_t fileDevice = 0;
  std::uint64_t folderDevice = 1;
  std::uint64_t procDevice = 0;
  EXPECT_EQ(FileSystemDevice(file.c_str(), fileDevice), 0u);
  EXPECT_EQ(FileSystemDevice(folder.c_str(), folderDevice), 0u);
  EXPECT_EQ(FileSystemDevice("/proc/self", procDevice), 0u);
  EXPECT_EQ(fileDevice, folderDevice);
  EXPECT_NE(fileDevice, procDevice);
  EXPECT_EQ(FileSystemDevice("/nonexistent", fileDevice), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(SyncFileSystem(file.c_str()), 0u);
  EXPECT_EQ(SyncFileSystem(folder.c_str()), 0u);
  EXPECT_EQ(SyncFileSystem("/nonexistent"), static_cast<std::uint32_t>(ENOENT));
  ::unlink(file.c_str());
}

}  // namespace

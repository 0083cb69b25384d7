#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/tests/ExpectFailure.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using WindowsPlatform::FileReadingPath;
using WindowsPlatform::FileWritingPath;

constexpr FileWritingPath::CreateOrTruncateTag kCreateOrTruncate;
constexpr FileWritingPath::OpenAlwaysTag kOpenAlways;

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

class FileReadingPathTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  const FileLocation file_ = scratch_.Location("f");
  const std::string filePath_ = scratch_.Path("f");
};

// An existing file must lose its bytes but keep its mode; a missing one appears.
TEST_F(FileReadingPathTest, CreateOrTruncateEmptiesKeepingTheModeAndCreates) {
  WriteFile(filePath_, "0123456789");
  ASSERT_EQ(chmod(filePath_.c_str(), 0640), 0);
  {
    FileWritingPath path(file_, kCreateOrTruncate);
    EXPECT_EQ(path.Size(), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(filePath_), 0u);
  EXPECT_EQ(ModeOf(filePath_), 0640u);

  const FileLocation missing = scratch_.Location("new");
  FileWritingPath path(missing, kCreateOrTruncate);
  EXPECT_TRUE(path.IsOpen());
  EXPECT_TRUE(missing.IsFile());
}

TEST_F(FileReadingPathTest, OpenAlwaysAndOpenExistingKeepTheContent) {
  WriteFile(filePath_, "kept");
  FileWritingPath path;
  path.OpenAlways(file_);
  EXPECT_EQ(path.Size(), 4u);
  path.OpenExisting(file_);  // re-targets the same object: the first descriptor is closed
  EXPECT_EQ(path.Size(), 4u);
  EXPECT_EQ(ReadFile(filePath_), "kept");

  const FileLocation created = scratch_.Location("created");
  { FileWritingPath opened(created, kOpenAlways); }
  EXPECT_TRUE(created.IsFile());
}

// OpenExisting decides before opening: a missing file is reported with code 0 and never created.
TEST_F(FileReadingPathTest, OpenExistingOfAMissingFileRaisesWithoutCreatingIt) {
  const FileLocation missing = scratch_.Location("missing");
  FileWritingPath path;
  ExpectFailure<FileNotFoundError>([&] { path.OpenExisting(missing); }, 0, missing);
  EXPECT_FALSE(missing.Exists());
  EXPECT_FALSE(path.IsOpen());
  EXPECT_EQ(path.Location(), missing);
  ExpectFailure<FileNotFoundError>([&] { FileReadingPath reading(missing); }, ENOENT, missing);
  EXPECT_THROW(path.OpenExisting(FileLocation()), EmptyFileLocationError);
}

// Only regular files are opened: a directory neither for writing (EISDIR) nor for reading (which
// open would allow), and a FIFO is refused at once instead of blocking the thread.
TEST_F(FileReadingPathTest, OnlyRegularFilesOpen) {
  const FileLocation directory = scratch_.Location("d");
  std::filesystem::create_directory(scratch_.Path("d"));
  FileWritingPath writing;
  ExpectFailure<FilePermissionError>([&] { writing.CreateOrTruncate(directory); }, EISDIR,
                                     directory);
  ExpectFailure<FilePermissionError>([&] { writing.OpenAlways(directory); }, EISDIR, directory);
  ExpectFailure<FilePermissionError>([&] { writing.OpenExisting(directory); }, EISDIR, directory);
  ExpectFailure<FilePermissionError>([&] { FileReadingPath reading(directory); }, EACCES,
                                     directory);
  EXPECT_FALSE(writing.IsOpen());

  const FileLocation fifo = scratch_.Location("fifo");
  ASSERT_EQ(mkfifo(scratch_.Path("fifo").c_str(), 0600), 0);
  ExpectFailure<FilePermissionError>([&] { FileReadingPath reading(fifo); }, EACCES, fifo);
  ExpectFailure<FilePermissionError>([&] { writing.OpenExisting(fifo); }, EACCES, fifo);

  // The served roads, one open whose descriptor stays non-blocking (openat2 from an open
  // directory, or OpenToServe by location): the FIFO and the directory are refused at once there
  // too, and a regular file reads whole.
  WriteFile(scratch_.Path("served.txt"), "served");
  const HandleHolder root(::open(scratch_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(root.IsEmpty());
  const FileLocation rootLocation(scratch_.Path().c_str());
  FileReadingPath served;
  const std::vector<FileName> fifoName = {FileName("fifo")};
  EXPECT_THROW(served.OpenBelow(root.Get(), rootLocation, fifoName), FilePermissionError);
  const std::vector<FileName> fileName = {FileName("served.txt")};
  served.OpenBelow(root.Get(), rootLocation, fileName);
  char bytes[16];
  EXPECT_EQ(pread(served.Descriptor(), bytes, sizeof bytes, 0), 6);
  EXPECT_EQ(std::string(bytes, 6), "served");

  FileReadingPath byLocation;
  ExpectFailure<FilePermissionError>([&] { byLocation.OpenToServe(fifo); }, EACCES, fifo);
  ExpectFailure<FilePermissionError>([&] { byLocation.OpenToServe(directory); }, EACCES,
                                     directory);
  const FileLocation missing = scratch_.Location("missing");
  ExpectFailure<FileNotFoundError>([&] { byLocation.OpenToServe(missing); }, ENOENT, missing);
  EXPECT_FALSE(byLocation.IsOpen());
  const FileLocation servedLocation = scratch_.Location("served.txt");
  byLocation.OpenToServe(servedLocation);
  EXPECT_EQ(byLocation.Location(), servedLocation);
  EXPECT_EQ(byLocation.OpenedSize(), 6u);
  EXPECT_NE(fcntl(byLocation.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(pread(byLocation.Descriptor(), bytes, sizeof bytes, 0), 6);
  EXPECT_EQ(std::string(bytes, 6), "served");
}

// Sizes beyond 32 bits travel whole; the file is sparse, so this is cheap.
TEST_F(FileReadingPathTest, SizesBeyondFourGibibytesAreExact) {
  FileWritingPath path(file_, kCreateOrTruncate);
  path.SetSize(5'368'709'120u);
  EXPECT_EQ(path.Size(), 5'368'709'120u);
  EXPECT_EQ(FileReadingPath(file_).Size(), 5'368'709'120u);
  path.SetSize(3);
  EXPECT_EQ(std::filesystem::file_size(filePath_), 3u);
  ExpectFailure<FileSeekError>([&] { path.SetSize(~0ull); }, 0, file_);
}

// Descriptors must not leak into child processes, and a path must never close one twice.
TEST_F(FileReadingPathTest, DescriptorIsCloseOnExecAndClosedOnce) {
  WriteFile(filePath_, "x");
  FileReadingPath path(file_);
  const int descriptor = path.Descriptor();
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  path.Close();
  EXPECT_FALSE(path.IsOpen());
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
  EXPECT_NO_THROW(path.Close());
  EXPECT_THROW(path.Size(), FileNotFoundError);  // EBADF through the handle table
  path.Reopen(file_, true);
  EXPECT_EQ(path.Size(), 1u);
}

}  // namespace

namespace {

// The two roads below a directory: the walk of one open per name, and the one openat2 from the
// directory's descriptor that the server takes.
enum class Road { kWalk, kFromDescriptor };

// Opens below the scratch folder's "root" through the names by the road; the bytes read, or the
// failure's class.
std::string OpenBelowRoot(const ScratchDirectory& scratch, std::vector<const char*> names,
                          Road road) {
  std::vector<FileName> validated;
  for (const char* name : names) {
    validated.emplace_back(name);
  }
  try {
    FileReadingPath path;
    if (road == Road::kWalk) {
      path.OpenBelow(scratch.Location("root"), validated);
    } else {
      const HandleHolder root(
          ::open(scratch.Path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      EXPECT_FALSE(root.IsEmpty());
      path.OpenBelow(root.Get(), scratch.Location("root"), validated);
    }
    char bytes[16];
    const ssize_t n = pread(path.Descriptor(), bytes, sizeof bytes, 0);
    return n < 0 ? "read failed" : std::string(bytes, static_cast<std::size_t>(n));
  } catch (const FileIOError& e) {
    return e.ClassName();
  }
}

// No symbolic link below the starting directory is followed, on either road, wherever it stands
// and wherever it points: a relative link that stays inside (to a database beside the published
// files, say) no more than one that leaves. The starting directory itself may be one.
TEST_F(FileReadingPathTest, OpenBelowFollowsNoLinkBelowTheDirectory) {
  namespace fs = std::filesystem;
  fs::create_directories(scratch_.Path("real/sub"));
  WriteFile(scratch_.Path("real/sub/a.txt"), "inside");
  WriteFile(scratch_.Path("real/private.db"), "private");
  WriteFile(scratch_.Path("outside.txt"), "outside");
  fs::create_directory_symlink(scratch_.Path("real"), scratch_.Path("root"));
  fs::create_symlink(scratch_.Path("outside.txt"), scratch_.Path("real/sub/link.txt"));
  fs::create_symlink("a.txt", scratch_.Path("real/sub/near.txt"));
  fs::create_symlink("../private.db", scratch_.Path("real/sub/up.db"));
  fs::create_directory_symlink(scratch_.Path("real/sub"), scratch_.Path("real/linked"));
  fs::create_directory_symlink("sub", scratch_.Path("real/relative"));

  const struct {
    std::vector<const char*> names;
    const char* result;
  } cases[] = {
      {{"sub", "a.txt"}, "inside"},
      {{"sub", "link.txt"}, "class FileNotFoundError"},
      {{"sub", "near.txt"}, "class FileNotFoundError"},
      {{"sub", "up.db"}, "class FileNotFoundError"},
      {{"linked", "a.txt"}, "class FileNotFoundError"},
      {{"relative", "a.txt"}, "class FileNotFoundError"},
      {{"sub", "a.txt", "x"}, "class FileNotFoundError"},
      {{"sub", "missing"}, "class FileNotFoundError"},
      {{"sub"}, "class FilePermissionError"},
  };
  for (const Road road : {Road::kWalk, Road::kFromDescriptor}) {
    for (const auto& c : cases) {
      std::string trace = road == Road::kWalk ? "walk:" : "openat2:";
      for (const char* name : c.names) {
        trace = trace + " " + name;
      }
      SCOPED_TRACE(trace);
      EXPECT_EQ(OpenBelowRoot(scratch_, c.names, road), c.result);
    }
  }

  FileReadingPath path;
  const std::vector<FileName> names = {FileName("sub"), FileName("a.txt")};
  path.OpenBelow(scratch_.Location("root"), names);
  EXPECT_EQ(path.Location(), scratch_.Location("root/sub/a.txt"));
  ExpectFailure<DirectoryNotFoundError>(
      [&] { path.OpenBelow(scratch_.Location("none"), names); }, ENOENT,
      scratch_.Location("none"));
  EXPECT_FALSE(path.IsOpen());
}

}  // namespace

/*
 * Runs the checked file operations on real files in a scratch directory: exchange, move, copy,
 * create, delete and quiet removal. Each failure is matched by error type, code and the location
 * it names, and the files are read afterwards to show what the failure left behind. Conditions
 * that are hard to produce, such as a rename between devices or a deletion that keeps failing,
 * come from scoped fakes, which must be alive during the call under test. Pauses go to a fake
 * clock, so retries can be counted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/tests/ExpectFailure.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is described itself and not its target. A failed call is recorded but does
// not stop the test, and the caller then gets a zeroed struct.
struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The order of the members matters: a_ and b_ are computed from scratch_, so it has to be declared
// before them. room_ serves the copies whose room is not what is being tested.
class FileOperationsTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  const FileLocation a_ = scratch_.Location("a");
  const FileLocation b_ = scratch_.Location("b");
  WriteRoom::Uncounted room_;
};

// A swap leaves both names in place with each other's content, a file and a directory too; a
// missing side changes nothing.
TEST_F(FileOperationsTest, ExchangeSwapsTwoItemsInOneStep) {
  WriteFile(a_.Text().StdString(), "first");
  fs::create_directory(scratch_.Path("b"));
  WriteFile(scratch_.Path("b/inner"), "inner");
  ExchangeItemsChecked(a_, b_);
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "first");
  EXPECT_EQ(ReadFile(scratch_.Path("a/inner")), "inner");

  const FileLocation missing = scratch_.Location("missing");
  // The error names the side that is missing, here the second argument, not simply the first.
  ExpectFailure<FileNotFoundError>([&] { ExchangeItemsChecked(a_, missing); }, ENOENT, missing);
  EXPECT_EQ(ReadFile(scratch_.Path("a/inner")), "inner");
  EXPECT_FALSE(fs::exists(scratch_.Path("missing")));
}

TEST_F(FileOperationsTest, NonReplacingMoveKeepsBothFiles) {
  WriteFile(a_.Text().StdString(), "source");
  WriteFile(b_.Text().StdString(), "target");
  // A refused move carries code 0, while CopyFileChecked reports the same occupied target with
  // EEXIST.
  ExpectFailure<FileFoundError>([&] { MoveFileChecked(a_, b_); }, 0, b_);
  EXPECT_EQ(ReadFile(scratch_.Path("a")), "source");
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "target");

  // The target b_ exists as well, so this also fixes which problem is reported first: the missing
  // source, not the occupied target.
  ExpectFailure<FileNotFoundError>([&] { MoveFileChecked(scratch_.Location("none"), b_); }, ENOENT,
                                   scratch_.Location("none"));
  const FileLocation c = scratch_.Location("c");
  MoveFileChecked(a_, c);
  EXPECT_FALSE(a_.Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("c")), "source");
}

TEST_F(FileOperationsTest, ReplacingMoveReplacesFilesButNotAcrossKinds) {
  WriteFile(a_.Text().StdString(), "source");
  WriteFile(b_.Text().StdString(), "target");
  ForceMoveFileChecked(a_, b_);
  EXPECT_FALSE(a_.Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "source");

  const FileLocation directory = scratch_.Location("d");
  fs::create_directory(scratch_.Path("d"));
  ExpectFailure<DirectoryFoundError>([&] { ForceMoveFileChecked(b_, directory); }, 0, directory);
  // Source and target are swapped here, yet the error still names the directory, whichever side it
  // is on.
  ExpectFailure<DirectoryFoundError>([&] { ForceMoveFileChecked(directory, b_); }, 0, directory);
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "source");
  EXPECT_TRUE(directory.IsDirectory());
}

TEST_F(FileOperationsTest, CopyNeverReplacesAndKeepsModeAndTime) {
  WriteFile(a_.Text().StdString(), "source");
  WriteFile(b_.Text().StdString(), "target");
  ExpectFailure<FileFoundError>([&] { CopyFileChecked(a_, b_, room_); }, EEXIST, b_);
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "target");

  // 0640 differs from the 0600 that the layer gives its own new files, so a copy that did not
  // carry the mode over would show.
  ASSERT_EQ(chmod(scratch_.Path("a").c_str(), 0640), 0);
  // UTIME_OMIT leaves the access time alone. The half second in the write time proves that the
  // copy keeps nanoseconds, not just whole seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'002, 500'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, scratch_.Path("a").c_str(), times, 0), 0);
  // The earlier target is still in place: CopyItemChecked replaces it where CopyFileChecked
  // refused.
  CopyItemChecked(a_, b_, room_);
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "source");
  const struct stat copied = Status(scratch_.Path("b"));
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1'000'000'002);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 500'000'000);

  ExpectFailure<FileNotFoundError>([&] { CopyFileChecked(scratch_.Location("none"), b_, room_); }, ENOENT,
                                   scratch_.Location("none"));
  // The scratch directory itself is the source. It exists, so the failure is a copy error with
  // EISDIR and not a missing file.
  ExpectFailure<FileCopyError>([&] { CopyFileChecked(scratch_.Location(), b_, room_); }, EISDIR,
                               scratch_.Location());
  EXPECT_THROW(CopyFileChecked(a_, FileLocation(), room_), EmptyFileLocationError);
}

// The room is asked for the whole source before the target is made: a refusal leaves no target.
TEST_F(FileOperationsTest, ACopyTakesTheRoomOfItsSourceFirst) {
  WriteFile(a_.Text().StdString(), std::string(1000, 'x'));
  // One byte short of the 1000 in the source, to test the exact boundary; a room of 1000 below is
  // enough.
  BudgetRoom tight(999);
  EXPECT_THROW(CopyFileChecked(a_, b_, tight), RoomRefusedForTest);
  EXPECT_FALSE(b_.Exists());
  BudgetRoom enough(1000);
  CopyFileChecked(a_, b_, enough);
  EXPECT_EQ(enough.Taken(), 1000u);
  // A single request covers the whole source. Asking piece by piece could be refused halfway, with
  // a target already begun.
  EXPECT_EQ(enough.Asks(), 1u);
}

// A copy that fails part way must not leave a partial target that later copies would refuse.
TEST_F(FileOperationsTest, FailedCopyRemovesItsPartialTarget) {
  WriteFile(a_.Text().StdString(), std::string(64 * 1024, 'x'));
  {
    // The source of 65536 bytes has to be written before the limit of 1000 applies. The inner
    // block ends the limit, so that the second copy can succeed.
    const FileSizeLimit limit(1000);
    try {
      CopyFileChecked(a_, b_, room_);
      ADD_FAILURE() << "nothing thrown";
    } catch (const FileCopyError& e) {
      EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(EFBIG));
      EXPECT_EQ(e.SecondLocation(), b_.Text());
    }
  }
  EXPECT_FALSE(b_.Exists());
  // CopyFileChecked refuses an existing target, so this call would also fail if a partial file had
  // stayed behind.
  CopyFileChecked(a_, b_, room_);
  EXPECT_EQ(ReadFile(scratch_.Path("b")).size(), 64u * 1024);
}

// A rename across file systems is shown by the faulty files: files are copied, directories refused.
TEST_F(FileOperationsTest, MovesAcrossFileSystemsCopyFilesOnly) {
  WriteFile(a_.Text().StdString(), "first");
  {
    // The fake lives for this block alone, so the checks after it run on ordinary file calls.
    const RenameAcrossDevices acrossDevices;
    MoveFileChecked(a_, b_);
  }
  EXPECT_FALSE(a_.Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "first");

  WriteFile(a_.Text().StdString(), "second");
  {
    const RenameAcrossDevices acrossDevices;
    ForceMoveFileChecked(a_, b_);
  }
  EXPECT_FALSE(a_.Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("b")), "second");
  // The one entry left is b: the source is gone, and so is anything the replacing copy wrote on
  // its way.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path()), fs::directory_iterator()), 1)
      << "no temporary file left beside the target";

  fs::create_directory(scratch_.Path("d"));
  try {
    const RenameAcrossDevices acrossDevices;
    MoveFileChecked(scratch_.Location("d"), scratch_.Location("e"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const FileMoveError& e) {
    EXPECT_EQ(e.Code(), 18u);
    // The error carries both ends of the move, with the target as second location. The check below
    // shows that the refused directory stays where it was.
    EXPECT_EQ(e.SecondLocation(), scratch_.Location("e").Text());
  }
  EXPECT_TRUE(scratch_.Location("d").IsDirectory());
}

TEST_F(FileOperationsTest, DirectoryCreationRefusesFilesOnTheWay) {
  WriteFile(scratch_.Path("f"), "");
  // The error names f, the file that blocks the way, and not the requested f/a/b.
  ExpectFailure<FileFoundError>([&] { CreateDirectoryChain(scratch_.Location("f/a/b")); }, 0,
                                scratch_.Location("f"));
  // A file that already has the requested name is reported as a missing directory here, unlike the
  // FileFoundError that the chain raises.
  ExpectFailure<DirectoryNotFoundError>([&] { CreateDirectoryChecked(scratch_.Location("f")); }, 0,
                                        scratch_.Location("f"));
  // The single-step call makes no parents: x does not exist, so it fails with ENOENT where
  // CreateDirectoryChain would have built x first.
  ExpectFailure<FileNotFoundError>([&] { CreateDirectoryChecked(scratch_.Location("x/y")); },
                                   ENOENT, scratch_.Location("x/y"));

  CreateDirectoryChain(scratch_.Location("n/a/b"));
  EXPECT_TRUE(scratch_.Location("n/a/b").IsDirectory());
  CreateDirectoryChain(scratch_.Location("n/a/b"));  // an existing chain is accepted
  CreateDirectoryChecked(scratch_.Location("n/a"));
  EXPECT_THROW(CreateDirectoryChain(FileLocation()), EmptyFileLocationError);
}

// Whatever the umask lets through, what the layer creates is its account's alone: folders 0700
// (a missing state root among them), files 0600. An existing file keeps its mode.
TEST_F(FileOperationsTest, WhatTheLayerCreatesIsPrivate) {
  // With a umask of 0 the modes on disk are the ones asked for. A umask of 077 would turn a
  // requested 0777 into 0700 and let the test pass wrongly.
  const ScopedOverride<mode_t> open(&::umask, 0);
  // Neither state nor state/root exists yet, so making the temporary file has to create both, and
  // their modes are checked below.
  const ScopedEnvironment root("VYD_ROOT", scratch_.Path("state/root"));
  CreateTemporaryFile("tarvok");
  CreateDirectoryChain(scratch_.Location("chain/a/b"));
  CreateDirectoryChecked(scratch_.Location("one"));
  for (const char* folder : {"state", "state/root", "chain", "chain/a", "chain/a/b", "one"}) {
    EXPECT_EQ(Status(scratch_.Path(folder)).st_mode & 07777, 0700u) << folder;
  }

  using WindowsPlatform::FileWritingPath;
  CreateNewFileChecked(scratch_.Location("new"));
  // The unnamed object is destroyed at the end of the statement; what matters is the file it
  // leaves.
  FileWritingPath(scratch_.Location("truncated"), FileWritingPath::CreateOrTruncateTag());
  FileWritingPath(scratch_.Location("always"), FileWritingPath::OpenAlwaysTag());
  for (const char* file : {"new", "truncated", "always"}) {
    EXPECT_EQ(Status(scratch_.Path(file)).st_mode & 07777, 0600u) << file;
  }
  ASSERT_EQ(::chmod(scratch_.Path("always").c_str(), 0644), 0);
  // Truncating opens the file that is already there, so the mode 0600 meant for new files must not
  // override the 0644 just set.
  FileWritingPath(scratch_.Location("always"), FileWritingPath::CreateOrTruncateTag());
  EXPECT_EQ(Status(scratch_.Path("always")).st_mode & 07777, 0644u);
}

TEST_F(FileOperationsTest, DeletionsAndRemovals) {
  fs::create_directories(scratch_.Path("d/sub"));
  WriteFile(scratch_.Path("d/sub/keep"), "kept");
  // For this call a directory is not a file: the error is the same type as for a missing name, but
  // with code 0 in place of ENOENT.
  ExpectFailure<FileNotFoundError>([&] { DeleteFileItemChecked(scratch_.Location("d")); }, 0,
                                   scratch_.Location("d"));
  ExpectFailure<FileNotFoundError>([&] { DeleteFileItemChecked(scratch_.Location("none")); },
                                   ENOENT, scratch_.Location("none"));
  // A missing item counts as removed, so nothing is raised, in contrast to DeleteFileItemChecked
  // just above.
  RemoveItemChecked(scratch_.Location("none"));
  // A directory that still has entries is refused, not emptied.
  ExpectFailure<FileIOError>([&] { RemoveItemChecked(scratch_.Location("d")); }, 39,
                             scratch_.Location("d"));

  // A link to a directory goes alone; the directory and its files stay.
  fs::create_directory_symlink(scratch_.Path("d/sub"), scratch_.Path("link"));
  // The attributes follow the link and show the directory bit. Removal cannot go by that bit
  // alone, since rmdir fails on a symbolic link.
  EXPECT_NE(FileAttributes::Read(scratch_.Location("link")) & FileAttributes::kDirectory, 0u);
  RemoveItemChecked(scratch_.Location("link"));
  EXPECT_FALSE(scratch_.Location("link").Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("d/sub/keep")), "kept");

  // The file has to go before its directory, because a directory with entries is refused.
  RemoveItemChecked(scratch_.Location("d/sub/keep"));
  RemoveItemChecked(scratch_.Location("d/sub"));
  EXPECT_FALSE(scratch_.Location("d/sub").Exists());
  // RemoveDirectoryChecked insists that the directory exists, while RemoveItemChecked accepts a
  // missing one.
  ExpectFailure<DirectoryNotFoundError>([&] { RemoveDirectoryChecked(scratch_.Location("d/sub")); },
                                        0, scratch_.Location("d/sub"));
  EXPECT_THROW(RemoveItemChecked(FileLocation()), EmptyFileLocationError);
}

// A quiet removal never raises. kOnce removes a file or an empty directory in one attempt and
// leaves what it cannot remove without a pause; kRetried deletes a file and pauses for nothing that
// is not there, nor for a directory (one attempt: no pause empties it).
TEST_F(FileOperationsTest, QuietRemovalSwallowsFailures) {
  const LogRecorder log{kDebugChannel};
  FakeClock clock;
  clock.SetAdvanceOnWait(true);
  ScopedClock installed(clock);
  fs::create_directories(scratch_.Path("full"));
  WriteFile(scratch_.Path("full/keep"), "kept");
  // makeFile and makeDirectory say what is set up just before the removal, and gone whether the
  // name must be absent afterwards. The "full" rows use the directory made above, which survives
  // both modes, and an empty name stands for an empty location.
  struct Case {
    const char* name;
    QuietRemoval removal;
    bool makeFile;
    bool makeDirectory;
    bool gone;
  };
  const Case cases[] = {
      {"file", QuietRemoval::kOnce, true, false, true},
      {"empty", QuietRemoval::kOnce, false, true, true},
      {"none", QuietRemoval::kOnce, false, false, true},
      {"full", QuietRemoval::kOnce, false, false, false},
      {"", QuietRemoval::kOnce, false, false, true},
      {"retried-file", QuietRemoval::kRetried, true, false, true},
      {"retried-none", QuietRemoval::kRetried, false, false, true},
      {"retried-empty", QuietRemoval::kRetried, false, true, true},
      {"full", QuietRemoval::kRetried, false, false, false},
      {"", QuietRemoval::kRetried, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const FileLocation location = name.empty() ? FileLocation() : scratch_.Location(c.name);
    if (c.makeFile) {
      WriteFile(scratch_.Path(c.name), "x");
    }
    if (c.makeDirectory) {
      fs::create_directory(scratch_.Path(c.name));
    }
    RemoveQuietly(location, c.removal);
    if (!name.empty()) {
      // symlink_status looks at the name itself, so even a dangling link would count as still
      // there.
      EXPECT_EQ(fs::exists(fs::symlink_status(scratch_.Path(c.name))), !c.gone);
    }
  }
  // No row may have paused, the kRetried ones included, because none of them is a file whose
  // deletion fails.
  EXPECT_TRUE(clock.WaitLengths().empty());
  EXPECT_EQ(ReadFile(scratch_.Path("full/keep")), "kept");
  // What stayed is said on debug, once for each attempt to remove it.
  const std::vector<std::string> lines = log.Lines();
  // Two lines, one from each "full" row. Missing names and empty locations are not worth a
  // message, and a second line for the kRetried row would mean that it had tried the directory
  // again.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("debug: Unable to delete " + scratch_.Path("full") + ": "))
        << line;
  }
}

// Only kRetried tries a failing file deletion again: a file the relay may not remove is tried nine
// times with the file layer's pauses between, or once without a pause.
TEST_F(FileOperationsTest, OnlyARetriedQuietRemovalTriesAgain) {
  WriteFile(scratch_.Path("held"), "kept");
  // The file exists and stays readable; it is its deletion that fails, on every attempt while this
  // object lives.
  const FailingDeletions failing(scratch_.Location("held"));
  for (const QuietRemoval removal : {QuietRemoval::kOnce, QuietRemoval::kRetried}) {
    SCOPED_TRACE(removal == QuietRemoval::kOnce ? "once" : "retried");
    // Each mode gets its own clock, so the pauses of one are not counted for the other.
    FakeClock clock;
    clock.SetAdvanceOnWait(true);
    ScopedClock installed(clock);
    RemoveQuietly(scratch_.Location("held"), removal);
    EXPECT_EQ(ReadFile(scratch_.Path("held")), "kept");
    // Nine attempts have eight pauses between them, as there is none after the last; a single
    // attempt has none.
    EXPECT_EQ(clock.WaitLengths().size(), removal == QuietRemoval::kOnce ? 0u : 8u);
  }
}

TEST_F(FileOperationsTest, NewAndUniqueFiles) {
  const FileLocation file = scratch_.Location("new");
  CreateNewFileChecked(file);
  EXPECT_EQ(Status(scratch_.Path("new")).st_size, 0);
  ExpectFailure<FileExists>([&] { CreateNewFileChecked(file); }, EEXIST, file);
  // A missing parent folder is a failure to create, kept apart from FileExists so that a caller
  // can tell a taken name from an unusable place.
  ExpectFailure<FileCreateFailed>([&] { CreateNewFileChecked(scratch_.Location("x/new")); }, ENOENT,
                                  scratch_.Location("x/new"));

  // The temporary folder is the relay's own, inside VYD_ROOT.
  const FileLocation first = CreateTemporaryFile("tarvok");
  const FileLocation second = CreateTemporaryFile("tarvok");
  // The same prefix twice must still give two files.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.Parent().Text(), scratch_.Path("tmp"));
  EXPECT_EQ(Status(scratch_.Path("tmp")).st_mode & 07777, 0700u);
  // The prefix is all that a caller can rely on; the rest of the name is chosen by the call.
  EXPECT_TRUE(first.NameText().Text().View().starts_with("tarvok"));
  const struct stat made = Status(first.Text().StdString());
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_size, 0);
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  try {
    // The given directory is not created on demand, and the failure arrives as a Windows::Error,
    // which is why ExpectFailure is not used here.
    CreateUniqueFileChecked(scratch_.Location("missing"), "p");
    ADD_FAILURE() << "nothing thrown";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 2u);
  }
  // The prefix is checked as part of a name: with its slash, "../p" would put the file outside the
  // given directory.
  EXPECT_THROW(CreateUniqueFileChecked(scratch_.Location(), "../p"), IllegalFileName);

  const FileLocation directory = CreateUniqueDirectoryChecked(scratch_.Location(), "temp");
  EXPECT_EQ(Status(directory.Text().StdString()).st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(Status(directory.Text().StdString()).st_mode));
  // The error names the directory that was passed in, not the unique name tried inside it.
  ExpectFailure<DirectoryCreateFailed>(
      [&] { CreateUniqueDirectoryChecked(scratch_.Location("missing"), "temp"); }, ENOENT,
      scratch_.Location("missing"));

  // Beside a file or a missing name, inside a directory.
  EXPECT_EQ(CreateTemporaryFileIn(file, "t").Parent(), scratch_.Location());
  // The name need not exist: the new file goes into the parent folder, just as it does beside an
  // existing file.
  EXPECT_EQ(CreateTemporaryFileIn(scratch_.Location("none"), "t").Parent(), scratch_.Location());
  EXPECT_EQ(CreateTemporaryFileIn(directory, "t").Parent(), directory);
}

}  // namespace

/*
 * Checks emptying, deleting and copying whole directory trees on a real file system. MakeTree
 * builds the awkward cases (read-only file, locked directory, links leading out of the tree), and
 * ExpectOutsideIntact then proves that nothing behind the links was touched. Failures are compared
 * by type, code and location, and the fake clock shows whether an operation had to retry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Files/tests/ExpectFailure.h"
#include "Shared/Portable/Vantreel/Files/tests/RetryRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

class TreeOperationsTest : public testing::Test {
 protected:
  // A tree "tree" with nested files, a read-only file, a locked directory and links to an
  // outside folder and an outside file.
  void MakeTree() {
    fs::create_directories(scratch_.Path("outside/deep"));
    WriteFile(scratch_.Path("outside/keep"), "k");
    WriteFile(scratch_.Path("outside/deep/keep"), "d");
    fs::create_directories(scratch_.Path("tree/a/b"));
    WriteFile(scratch_.Path("tree/top"), "top");
    WriteFile(scratch_.Path("tree/a/b/nested"), "nested");
    WriteFile(scratch_.Path("tree/readonly"), "r");
    chmod(scratch_.Path("tree/readonly").c_str(), 0444);
    fs::create_directory(scratch_.Path("tree/locked"));
    WriteFile(scratch_.Path("tree/locked/inside"), "i");
    // Locked last: without root's rights, no file could be created inside once the write
    // permission is gone.
    chmod(scratch_.Path("tree/locked").c_str(), 0555);
    fs::create_directory_symlink(scratch_.Path("outside"), scratch_.Path("tree/a/dirlink"));
    fs::create_symlink(scratch_.Path("outside/keep"), scratch_.Path("tree/filelink"));
  }

  // So that the scratch directory can be removed also without root's rights.
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored because several tests never make this directory or have deleted it by
    // now.
    fs::permissions(scratch_.Path("tree/locked"), fs::perms::owner_all, ignored);
  }

  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadFile(scratch_.Path("outside/keep")), "k");
    EXPECT_EQ(ReadFile(scratch_.Path("outside/deep/keep")), "d");
  }

  ScratchDirectory scratch_;
  RecordedPauses pauses_;
  WriteRoom::Uncounted room_;
};

TEST_F(TreeOperationsTest, EmptyingKeepsTheDirectoryAndNeverReachesBehindLinks) {
  MakeTree();
  DeleteDirectoryContents(scratch_.Location("tree"));
  // is_empty also proves that the locked directory and the links themselves are gone, not just the
  // ordinary files.
  EXPECT_TRUE(fs::is_directory(scratch_.Path("tree")));
  EXPECT_TRUE(fs::is_empty(scratch_.Path("tree")));
  ExpectOutsideIntact();
}

TEST_F(TreeOperationsTest, DeletingRemovesTheDirectoryToo) {
  MakeTree();
  DeleteTreeChecked(scratch_.Location("tree"));
  // symlink_status looks at the item itself; plain exists would follow a link and take a dangling
  // one for nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.Path("tree"))));
  ExpectOutsideIntact();
  // The tree is gone by now, which the two IfPresent forms accept silently.
  EXPECT_NO_THROW(DeleteTreeIfPresent(scratch_.Location("tree")));
  EXPECT_NO_THROW(DeleteDirectoryContentsIfPresent(scratch_.Location("tree")));
}

// A link given as the tree itself: its target's contents are never deleted, the link itself is.
TEST_F(TreeOperationsTest, ALinkedTreeLosesOnlyTheLink) {
  MakeTree();
  fs::create_directory_symlink(scratch_.Path("outside"), scratch_.Path("link"));
  // Emptying through a link deletes nothing on the other side, whereas the deletion below removes
  // the link.
  DeleteDirectoryContents(scratch_.Location("link"));
  ExpectOutsideIntact();
  DeleteTreeChecked(scratch_.Location("link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.Path("link"))));
  ExpectOutsideIntact();
}

TEST_F(TreeOperationsTest, FilesAndMissingItemsAreNoTrees) {
  WriteFile(scratch_.Path("file"), "x");
  const FileLocation file = scratch_.Location("file");
  const FileLocation missing = scratch_.Location("missing");
  ExpectFailure<DirectoryNotFoundError>([&] { DeleteTreeChecked(file); }, 0, file);
  // IfPresent forgives an absent item, not one of the wrong kind: a file in the tree's place is
  // still an error.
  ExpectFailure<DirectoryNotFoundError>([&] { DeleteTreeIfPresent(file); }, 0, file);
  ExpectFailure<DirectoryNotFoundError>([&] { DeleteDirectoryContentsIfPresent(file); }, 0, file);
  ExpectFailure<DirectoryNotFoundError>([&] { CopyTree(file, scratch_.Location("t"), room_); }, 0, file);
  ExpectFailure<DirectoryNotFoundError>([&] { DeleteDirectoryContents(missing); }, 0, missing);
  ExpectFailure<DirectoryNotFoundError>([&] { CopyTree(missing, scratch_.Location("t"), room_); }, 0,
                                        missing);
  EXPECT_EQ(ReadFile(scratch_.Path("file")), "x");
  // The refused copies must not leave an empty target directory behind.
  EXPECT_FALSE(fs::exists(scratch_.Path("t")));
  EXPECT_THROW(DeleteTreeIfPresent(FileLocation()), EmptyFileLocationError);
  // The source is a file, which would be an error of its own, yet the empty target is what gets
  // reported, so locations are checked for emptiness before the disk is consulted.
  EXPECT_THROW(CopyTree(file, FileLocation(), room_), EmptyFileLocationError);
}

TEST_F(TreeOperationsTest, CopyCopiesFilesAndDirectoriesButSkipsLinks) {
  MakeTree();
  // Neither "copy" nor "copy/of" exists, so the copy has to create the parents as well.
  CopyTree(scratch_.Location("tree"), scratch_.Location("copy/of/tree"), room_);
  EXPECT_EQ(ReadFile(scratch_.Path("copy/of/tree/top")), "top");
  EXPECT_EQ(ReadFile(scratch_.Path("copy/of/tree/a/b/nested")), "nested");
  // The source directory has mode 0555. A copy that took over this mode before writing the file
  // would fail here without root's rights.
  EXPECT_EQ(ReadFile(scratch_.Path("copy/of/tree/locked/inside")), "i");
  // The read-only mode 0444 must arrive unchanged, with no write bit added.
  EXPECT_EQ(fs::status(scratch_.Path("copy/of/tree/readonly")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.Path("copy/of/tree/a/dirlink"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.Path("copy/of/tree/filelink"))));
  // No pause means that each step succeeded at the first attempt, the locked directory included.
  EXPECT_TRUE(pauses_.Pauses().empty());
}

// Copies never replace: a file already in the target fails after the nine attempts.
TEST_F(TreeOperationsTest, CopyOntoAnExistingFileFailsAfterTheRetries) {
  fs::create_directory(scratch_.Path("source"));
  WriteFile(scratch_.Path("source/same"), "new");
  // An existing target directory is no obstacle in itself; the clash is over the file "same"
  // within it.
  fs::create_directory(scratch_.Path("target"));
  WriteFile(scratch_.Path("target/same"), "old");
  const FileLocation existing = scratch_.Location("target/same");
  ExpectFailure<FileFoundError>(
      [&] { CopyTree(scratch_.Location("source"), scratch_.Location("target"), room_); }, EEXIST,
      existing);
  // Eight pauses lie between nine attempts. The old content must survive all of them.
  EXPECT_EQ(pauses_.Pauses().size(), 8u);
  EXPECT_EQ(ReadFile(scratch_.Path("target/same")), "old");
}

// A link where the copy would write a directory is refused rather than written through.
TEST_F(TreeOperationsTest, CopyDoesNotWriteThroughALinkInTheTarget) {
  fs::create_directories(scratch_.Path("source/sub"));
  WriteFile(scratch_.Path("source/sub/file"), "x");
  fs::create_directories(scratch_.Path("outside"));
  fs::create_directory(scratch_.Path("target"));
  // The source has a real directory "sub" where the target has a link of that name, so following
  // it would put "file" into "outside".
  fs::create_directory_symlink(scratch_.Path("outside"), scratch_.Path("target/sub"));
  const FileLocation link = scratch_.Location("target/sub");
  ExpectFailure<DirectoryNotFoundError>(
      [&] { CopyTree(scratch_.Location("source"), scratch_.Location("target"), room_); }, 0, link);
  // The error alone would not prove this: the file could have been written through the link before
  // the failure.
  EXPECT_TRUE(fs::is_empty(scratch_.Path("outside")));
}

}  // namespace

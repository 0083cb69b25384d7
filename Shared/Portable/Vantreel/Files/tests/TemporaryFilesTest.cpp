/*
 * Checks the lifetime of temporary files and directories: where they are created, how a commit
 * moves a file to its target, and that whatever is not committed disappears with its last owner.
 * Inner blocks end an owner's life at a chosen point, so each path is saved as a string first and
 * looked up on disk afterwards. The last test covers the working directory, which it changes for
 * the whole process and must restore.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/CurrentDirectory.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/SharedTemporaryFile.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Files/tests/RetryRecorder.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

std::string PathOf(const FileLocation& location) { return location.Text().StdString(); }

class TemporaryFilesTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  // Failing commits go through the retry pauses; on the fake clock these take no real time and can
  // be counted.
  RecordedPauses pauses_;
};

// The file lies beside a target that is passed itself, or inside a directory that is passed.
TEST_F(TemporaryFilesTest, TemporaryFileLiesBesideItsTargetAndNeverMakesADirectory) {
  WriteFile(scratch_.Path("target"), "t");
  // An existing file, a name that does not exist and the directory itself must all lead to the
  // same parent.
  for (const char* given : {"target", "missing-target", ""}) {
    SCOPED_TRACE(given);
    TemporaryFileLocation file(scratch_.Location(given));
    EXPECT_EQ(file.Location().Parent(), scratch_.Location());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(file.Location().NameText().Text().StdString().rfind("tarvok", 0), 0u);
    EXPECT_TRUE(file.Path().IsOpen());
  }
  // With the parent directory absent, creation has to fail with ENOENT; the check after the catch
  // shows that the directory was not created on the way.
  try {
    TemporaryFileLocation file(scratch_.Location("missing/target"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(ENOENT));
  }
  EXPECT_FALSE(fs::exists(scratch_.Path("missing")));

  TemporaryFileLocation inRoot;
  EXPECT_EQ(inRoot.Location().Parent(), TemporaryDirectory());
}

TEST_F(TemporaryFilesTest, UncommittedFileIsDeletedAndCommittedOneMoves) {
  std::string uncommitted;
  {
    TemporaryFileLocation file(scratch_.Location());
    uncommitted = PathOf(file.Location());
    FileWriter(file.Path(), 0).Write(UText<UTF8>("x"));
  }
  EXPECT_FALSE(fs::exists(uncommitted));

  TemporaryFileLocation file(scratch_.Location());
  FileWriter(file.Path(), 0).Write(UText<UTF8>("content"));
  file.Commit(scratch_.Location("new"));
  EXPECT_TRUE(file.IsCommitted());
  // After the commit, Location still names the old temporary path, where nothing is left.
  EXPECT_FALSE(file.Location().Exists());
  EXPECT_EQ(ReadFile(scratch_.Path("new")), "content");
}

// Commit never replaces: it fails after the retries, and the destructor then removes the file.
TEST_F(TemporaryFilesTest, CommitOntoAnExistingTargetFailsAndTheFileIsDeletedLater) {
  WriteFile(scratch_.Path("target"), "old");
  std::string temporary;
  {
    TemporaryFileLocation file(scratch_.Location());
    temporary = PathOf(file.Location());
    EXPECT_THROW(file.Commit(scratch_.Location("target")), FileFoundError);
    // Eight pauses mean nine attempts. The failed commit leaves the file in place and uncommitted,
    // so the caller could still commit it elsewhere.
    EXPECT_EQ(pauses_.Pauses().size(), 8u);
    EXPECT_FALSE(file.IsCommitted());
    EXPECT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(ReadFile(scratch_.Path("target")), "old");

  TemporaryFileLocation file(scratch_.Location("target"));
  FileWriter(file.Path(), 0).Write(UText<UTF8>("new"));
  // The same existing target that Commit refused is overwritten by this call.
  file.CommitReplacing(scratch_.Location("target"));
  EXPECT_EQ(ReadFile(scratch_.Path("target")), "new");
}

TEST_F(TemporaryFilesTest, SharedTemporaryFileLivesUntilItsLastHolderGoes) {
  std::string first;
  {
    SharedTemporaryFile a(scratch_.Location());
    first = PathOf(a.Location());
    EXPECT_EQ(a.Location().NameText().Text().StdString().rfind("tarvok", 0), 0u);
    {
      // Copies share one file: the end of c and then of b must not delete it while a still holds
      // it.
      SharedTemporaryFile b = a;
      {
        const SharedTemporaryFile c(b);
        EXPECT_EQ(c.Location(), a.Location());
      }
      EXPECT_TRUE(fs::exists(first));
    }
    EXPECT_TRUE(fs::exists(first));

    SharedTemporaryFile other(scratch_.Location());
    const std::string second = PathOf(other.Location());
    a = a;  // assigning its own file changes nothing
    EXPECT_TRUE(fs::exists(first));
    a = other;  // a was the last holder of the first file
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(a.Location(), other.Location());
    // a and other now share the second file, so the check after the block must look for that one;
    // the first is already gone.
    first = second;
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_THROW(SharedTemporaryFile(scratch_.Location("missing")), Windows::Error);
}

// A scratch directory goes with everything in it, read-only parts included, and never follows a
// link out of itself.
TEST_F(TemporaryFilesTest, ScratchDirectoryVanishesWithItsTreeButNotBehindLinks) {
  fs::create_directory(scratch_.Path("outside"));
  WriteFile(scratch_.Path("outside/keep"), "k");
  std::string made;
  {
    TemporaryDirectoryLocation scratch(scratch_.Location());
    made = PathOf(scratch.Location());
    EXPECT_EQ(scratch.Location().NameText().Text().StdString().rfind("temp", 0), 0u);
    fs::create_directories(made + "/a/b");
    WriteFile(made + "/a/b/file", "x");
    WriteFile(made + "/readonly", "r");
    ASSERT_EQ(chmod((made + "/readonly").c_str(), 0444), 0);
    fs::create_directory(made + "/locked");
    WriteFile(made + "/locked/inside", "i");
    // Set after the file inside was written. Without write permission on the directory, a user
    // other than root cannot remove its entries, so the deletion has to deal with the mode first.
    ASSERT_EQ(chmod((made + "/locked").c_str(), 0555), 0);
    fs::create_directory_symlink(scratch_.Path("outside"), made + "/link");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(ReadFile(scratch_.Path("outside/keep")), "k");
}

TEST_F(TemporaryFilesTest, FailedScratchDeletionIsLoggedOnDebugOnly) {
  // Created before the temporary directory and outliving it, since the message comes from that
  // object's destructor. The destructor must log the failure and not throw.
  const LogRecorder log{kDebugChannel};
  std::string made;
  {
    TemporaryDirectoryLocation scratch(scratch_.Location());
    made = PathOf(scratch.Location());
    fs::remove(made);  // its deletion will fail: the directory is gone
  }
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"debug: Unable to delete TemporaryDirectoryLocation " + made});
}

TEST_F(TemporaryFilesTest, CurrentDirectoryHasNoLengthLimit) {
  // Kept because the test removes the directory it is working in; later tests would otherwise run
  // without a valid one.
  const fs::path previous = fs::current_path();
  std::string deep = scratch_.Path();
  // Each round adds 51 characters, a separator and a 50-character name, until the path has at
  // least 400.
  while (deep.size() < 400) {
    deep += "/" + std::string(50, 'd');
  }
  fs::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // The system reports the working directory with links resolved, so the expected path must be
  // resolved too, in case the temporary directory is reached through a link.
  EXPECT_EQ(PathOf(CurrentDirectory()), fs::canonical(deep).string());

  fs::remove(deep);  // a removed working directory has no location
  EXPECT_TRUE(CurrentDirectory().IsEmpty());
  fs::current_path(previous);
}

}  // namespace

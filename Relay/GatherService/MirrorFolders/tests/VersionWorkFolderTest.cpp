/*
 * Runs the work folder through its possible ends on real directories: published and committed,
 * published but not committed, never published, and refused by the file system. Most checks come
 * after the inner scope has closed, because the destructor does the undoing and the cleaning. The
 * last test covers the removal at start of what an earlier run left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The work area and the mirror folder lie in one scratch directory, so a rename from one to the
// other can work. SetUp does not create the version folder; a test that wants an old one makes it.
struct VersionWorkFolderTest : ::testing::Test {
  ScratchDirectory scratch;
  std::string area = scratch.Path("work");
  std::string version = scratch.Path("mirror/enterprisemirror_3_47");

  void SetUp() override {
    fs::create_directories(area);
    fs::create_directories(scratch.Path("mirror"));
  }
  FileLocation Area() const { return FileLocation(UText<UTF8>(area)); }
  FileLocation Version() const { return FileLocation(UText<UTF8>(version)); }
  bool AreaIsEmpty() const { return fs::is_empty(area); }
};

// Whatever happens after the fill, the version folder holds either its old content or the whole new
// one, and the work area is empty once the work folder is gone.
TEST_F(VersionWorkFolderTest, APublishIsKeptOnlyWhenCommitted) {
  struct Case {
    const char* name;
    bool existing;   // a version folder with "old.txt" before
    bool committed;  // the commit followed the publish
  };
  // The four cases cross the two ways of Publish, rename and exchange, with the two ends, kept and
  // undone.
  const Case cases[] = {
      {"NewFolderCommitted", false, true},
      {"NewFolderNotCommitted", false, false},
      {"RepairCommitted", true, true},
      {"RepairNotCommitted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A committed case leaves its version folder behind, which would turn the next rename case
    // into an exchange.
    fs::remove_all(version);
    if (c.existing) {
      fs::create_directories(version);
      WriteFile(version + "/old.txt", "old");
    }
    {
      VersionWorkFolder work(Area(), "enterprisemirror_3_47");
      // rfind from position 0 tests for a prefix; the unique characters that follow it cannot be
      // known here.
      ASSERT_EQ(work.Location().Text().StdString().rfind(area + "/enterprisemirror_3_47", 0), 0u);
      WriteFile(work.Location().Text().StdString() + "/new.txt", "new");
      // Nothing of the fill is at the version's place before the publish.
      EXPECT_FALSE(fs::exists(version + "/new.txt"));
      work.Publish(Version());
      // The new content is visible right after Publish, before any commit.
      EXPECT_EQ(ReadFile(version + "/new.txt"), "new");
      if (c.committed) {
        work.Committed();
      }
    }
    // Holds in all four cases: the destructor has deleted the old content after a kept exchange
    // and the new content after an undone publish.
    EXPECT_TRUE(AreaIsEmpty());
    if (c.committed) {
      EXPECT_EQ(ReadFile(version + "/new.txt"), "new");
      EXPECT_FALSE(fs::exists(version + "/old.txt"));
    } else if (c.existing) {
      // The exchange was reversed, so the old folder is back in its place.
      EXPECT_EQ(ReadFile(version + "/old.txt"), "old");
      EXPECT_FALSE(fs::exists(version + "/new.txt"));
    } else {
      // The rename was reversed, which leaves nothing at the version's place.
      EXPECT_FALSE(fs::exists(version));
    }
  }
}

// First a fill that is dropped without a publish, then one whose publish fails.
TEST_F(VersionWorkFolderTest, AFillThatFailsOrCannotBePublishedLeavesNothing) {
  {
    VersionWorkFolder work(Area(), "enterprisemirror_3_47");
    WriteFile(work.Location().Text().StdString() + "/a.txt", "a");
  }
  EXPECT_TRUE(AreaIsEmpty());
  {
    VersionWorkFolder work(Area(), "enterprisemirror_3_47");
    WriteFile(work.Location().Text().StdString() + "/a.txt", "a");
    {
      // Its scope ends before that of the work folder, so the fault covers the publish but not the
      // clean-up.
      const RenameAcrossDevices acrossDevices;
      EXPECT_THROW(work.Publish(Version()), FileMoveError);
    }
    // Checked while the work folder still exists, so it shows that the failed publish itself put
    // nothing there.
    EXPECT_FALSE(fs::exists(version));
  }
  EXPECT_TRUE(AreaIsEmpty());
  EXPECT_FALSE(fs::exists(version));
}

TEST_F(VersionWorkFolderTest, LeftoversOfALastRunAreRemovedAndLogged) {
  // A folder with content and a plain file are used because DeleteItem treats the two differently.
  fs::create_directories(area + "/enterprisemirror_3_47abc123/sub");
  WriteFile(area + "/enterprisemirror_3_47abc123/sub/a.txt", "partial");
  WriteFile(area + "/tarvokXYZ123", "partial archive");
  LogManagerRecording log({kDebugChannel});
  RemoveGatherWorkLeftovers(Area());
  // A missing work area must neither fail nor log; the exact list of messages below would show an
  // extra line.
  RemoveGatherWorkLeftovers(FileLocation(UText<UTF8>(scratch.Path("missing"))));
  EXPECT_TRUE(AreaIsEmpty());
  std::vector<std::string> messages = log.Messages();
  // The entries are removed in listing order, which is unspecified, so the messages are sorted
  // before comparing.
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(
      messages,
      ElementsAre("Removing leftover gather work folder: " + area + "/enterprisemirror_3_47abc123",
                  "Removing leftover gather work folder: " + area + "/tarvokXYZ123"));
}

}  // namespace

/*
 * Pins the exact names of version folders and lists files, then runs the pruning on real
 * directories in a scratch folder. The pruning tests share a fixture that builds the same tree
 * before each test and owns the lock registry and the log writer. The writer records only in the
 * tests that add it to the LogManager.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(MirrorFolderNamesTest, NamesFollowTheVersionKind) {
  const FileLocation root("/m/root");
  const std::uint32_t oneTwo[] = {1, 2};
  const std::uint32_t zeros[] = {0, 0};
  EXPECT_EQ(MakeMirrorFolderName(root, 3, 47).Text().StdString(), "/m/root/enterprisemirror_3_47");
  // The number at the end is the ManyVersionCRC of {1, 2}.
  EXPECT_EQ(MakeMirrorFolderName(root, 3, 47, oneTwo).Text().StdString(),
            "/m/root/manymirror_3_47_1900064949");
  // Two zeros are not an empty range, yet they also have to give the integral name.
  EXPECT_EQ(MakeMirrorFolderName(root, 3, 47, zeros).Text().StdString(),
            "/m/root/enterprisemirror_3_47");
  // Site 0 is still written out, and the largest 32-bit version must not turn negative.
  EXPECT_EQ(MakeMirrorFolderName(root, 0, 4294967295u).Text().StdString(),
            "/m/root/enterprisemirror_0_4294967295");
}

TEST(MirrorFolderNamesTest, ListsFolderFilesAreNamedByTheVersionsSHA1) {
  // Needed before the first ManyVersionSHA1 call, which each of the location functions makes.
  StartOpenSSLForTest();
  const FileLocation lists("/m/root/manydirlists_5");
  const ManyVersion oneTwo{1, 2};
  const ManyVersion oneTwoThree{1, 2, 3};
  const std::string sha1 = "2219fecb861ae82ba2706e49a065c8d155e9f2a6";
  const std::string base = "/m/root/manydirlists_5/";
  EXPECT_EQ(MDirListFileLocation(lists, oneTwo).Text().StdString(), base + "__mdirlist_" + sha1);
  EXPECT_EQ(MDirListCFileLocation(lists, oneTwo).Text().StdString(), base + "__mdirlistc_" + sha1);
  EXPECT_EQ(AllDiffsFileLocation(lists, oneTwo).Text().StdString(), base + "__alldiffs_" + sha1);
  EXPECT_EQ(FullSiteFileLocation(lists, oneTwo).Text().StdString(), base + "__fullsite_" + sha1);
  // The older hash stands before "_to_" and the newer one after it, so swapped arguments would
  // fail here.
  EXPECT_EQ(DiffSiteFileLocation(lists, oneTwo, oneTwoThree).Text().StdString(),
            base + "__diffsite_" + sha1 + "_to_b85e2d4914e22b5ad3b82b312b3dc405dc17dcb8");
}

struct PruneFixture : ::testing::Test {
  ScratchDirectory scratch;
  std::string root = scratch.Path("mirror");
  RecordingLogWriter logWriter{{kDebugChannel, kCriticalChannel}};
  MirrorDirectoryLock locks;

  // Each numbered folder has a file in a subfolder, so that deleting it has to be recursive. The
  // other entries must survive every prune of site 3: two have no plain number after the prefix,
  // one belongs to site 31, and "enterprisemirror_3_2" has a number but is a file.
  void SetUp() override {
    for (const char* version : {"1", "3", "40", "41", "47", "48"}) {
      std::filesystem::create_directories(root + "/enterprisemirror_3_" + version + "/sub");
      WriteFile(root + "/enterprisemirror_3_" + version + "/sub/f", "x");
    }
    for (const char* other :
         {"enterprisemirror_3_47.old", "enterprisemirror_3_abc", "enterprisemirror_31_5"}) {
      std::filesystem::create_directories(root + "/" + other);
    }
    WriteFile(root + "/enterprisemirror_3_2", "plain");
  }
  // The order of a directory listing is unspecified, so compare the result without regard to
  // order.
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  FileLocation Root() { return FileLocation(UText<UTF8>(root)); }
};

using PruneSiteVersionsTest = PruneFixture;

TEST_F(PruneSiteVersionsTest, KeepsTheWindowBelowTheCurrentVersion) {
  const std::vector<std::string> others = {"enterprisemirror_3_47.old", "enterprisemirror_3_abc",
                                           "enterprisemirror_31_5", "enterprisemirror_3_2"};
  struct Case {
    std::uint32_t current;
    std::uint32_t keep;
    std::vector<std::string> numbered;
  };
  // With 47 and 7 the window is 41 to 47, so 1, 3 and 40 go as too old and 48 as too new. With 3
  // and 7 the window is cut to 0 to 3, and everything from 40 up goes.
  const Case cases[] = {
      {47, 7, {"41", "47"}},
      {3, 7, {"1", "3"}},
      {47, 1, {"47"}},
      // A keep count of 0 never deletes the version just gathered.
      {47, 0, {"47"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " keep " << c.keep);
    // Brings back what the case before deleted; folders that are still there do no harm.
    SetUp();
    PruneOldSiteVersions(locks, Root(), 3, c.current, c.keep);
    std::vector<std::string> expected = others;
    for (const std::string& version : c.numbered) {
      expected.push_back("enterprisemirror_3_" + version);
    }
    EXPECT_THAT(Left(), UnorderedElementsAreArray(expected));
  }
}

// Version 48 lies above the current 47 and would be deleted but for the lock, while 40 lies below
// the window of 41 to 47 and still goes.
TEST_F(PruneSiteVersionsTest, AHeldFolderIsKeptAndLogged) {
  LogManager::Instance().Start();
  LogManager::Instance().AddWriter(logWriter);
  {
    MirrorDirectoryLockToken token(locks);
    token.AcquireLock(FileLocation(UText<UTF8>(root + "/enterprisemirror_3_48")));
    PruneOldSiteVersions(locks, Root(), 3, 47, 7);
  }
  LogManager::Instance().Stop();
  // The writer belongs to the fixture, while the LogManager is shared through Instance(), so it is
  // taken out before the fixture ends.
  LogManager::Instance().RemoveWriter(logWriter);
  EXPECT_TRUE(std::filesystem::exists(root + "/enterprisemirror_3_48/sub/f"));
  EXPECT_FALSE(std::filesystem::exists(root + "/enterprisemirror_3_40"));
  // Exactly one line is expected, so the folders that were deleted must not log anything on these
  // two channels.
  EXPECT_THAT(logWriter.Lines(),
              ElementsAre(::testing::EndsWith("|Mirror folder in use, not deleted: " + root +
                                              "/enterprisemirror_3_48")));
}

TEST_F(PruneSiteVersionsTest, ALinkLosesOnlyItself) {
  const std::string elsewhere = scratch.Path("elsewhere");
  std::filesystem::create_directories(elsewhere);
  WriteFile(elsewhere + "/keep.txt", "kept");
  // The number 10 is below the window and the link counts as a directory, so it is chosen for
  // deletion like a real version folder.
  std::filesystem::create_directory_symlink(elsewhere, root + "/enterprisemirror_3_10");
  PruneOldSiteVersions(locks, Root(), 3, 47, 7);
  // symlink_status looks at the link itself; a plain exists on the path would follow it to its
  // target.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(root + "/enterprisemirror_3_10")));
  EXPECT_EQ(ReadFile(elsewhere + "/keep.txt"), "kept");
}

TEST_F(PruneSiteVersionsTest, AFailedPruneAfterTheCommitIsLoggedOnly) {
  LogManager::Instance().Start();
  LogManager::Instance().AddWriter(logWriter);
  // An empty root cannot be listed.
  PruneAfterCommit(locks, FileLocation(), 3, 47, 7);
  // This prune succeeds and must add no line. Its keep count of 1 removes version 41, which a
  // count of 7 would have kept.
  PruneAfterCommit(locks, Root(), 3, 47, 1);
  LogManager::Instance().Stop();
  LogManager::Instance().RemoveWriter(logWriter);
  const std::vector<std::string> lines = logWriter.Lines();
  // The one line comes from the failed call.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("critical|")) << lines[0];
  EXPECT_NE(lines[0].find("|Pruning after gather of site 3 failed: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root + "/enterprisemirror_3_41"));
}

}  // namespace

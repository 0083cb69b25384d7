/*
 * Runs the options manager against a scratch directory and settings written by the tests, checking
 * defaults, bounds, URL refusal and folder creation. The fixture stores a storage path first, and
 * the folder tests compare results with paths below it. Tests then write a setting and call a
 * getter on the same manager, which works because values are read anew at the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "tests/fakes/Relay/ClientSettingWrites.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

struct GatherOptionsManagerTest : ::testing::Test {
  // Declared before the manager, so the directory is set up first and torn down last.
  ScratchDirectory scratch;
  GatherOptionsManager options;
  void SetUp() override {
    // A fatal failure here makes the test body be skipped. The relative "server" is expected to
    // resolve inside the scratch directory, which Storage mirrors.
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", "server"));
  }
  std::string Storage(const std::string& relative) { return scratch.Path("server/" + relative); }
};

TEST_F(GatherOptionsManagerTest, WithoutSettingsEveryValueIsItsDefault) {
  EXPECT_EQ(options.GetNumVersionsToServe(), 7u);
  // 10240 MiB * 1,048,576 bytes.
  EXPECT_EQ(options.GetExtractLimitBytes(), 10737418240u);
  EXPECT_EQ(options.GetMaxSiteIDs(), 10000u);
  EXPECT_EQ(options.GetSiteVersionPollingPeriod(), 30 * 60000000LL);
  // The LL suffix is needed: 1440 * 60,000,000 is 86,400,000,000, which would overflow a 32-bit
  // int.
  EXPECT_EQ(options.GetPreGatherThreshold(), 1440 * 60000000LL);
  EXPECT_EQ(options.GetUpstreamCheckPeriod(), 360 * 60000000LL);
  EXPECT_EQ(options.GetActiveLoopDelay(), 1000000);
  EXPECT_TRUE(options.GetLogGatherFailedAsError());
  EXPECT_EQ(options.GetContentHostTestURL().Text(), UText<UTF8>(""));
  EXPECT_EQ(options.GetConnectivityTestResult(), 0u);
}

// A relay setting below its minimum reads as the minimum.
TEST_F(GatherOptionsManagerTest, RelayNumbersBelowTheirMinimumReadAsTheMinimum) {
  SetClientSetting("_VYDRelay_GatherMirror_MaxSiteIDs", "0");
  // The stored 0 comes back raised to 1.
  EXPECT_EQ(options.GetMaxSiteIDs(), 1u);
}

TEST_F(GatherOptionsManagerTest, NonAsciiURLsAreRefused) {
  // The two escaped bytes are one non-ASCII character in UTF-8; the first, 0xC3, is already enough
  // to raise.
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GatherService",
                                       "DownloadMirror URL", "http://h/\xC3\xA9"));
  EXPECT_THROW(options.GetDownloadMirrorURL(), URLPathNonAscii);
  SetClientSetting("_VYDGather_Comm_ParentRelayURL", "http://p\xC3\xA9:52311/");
  EXPECT_THROW(options.GetParentRelayURL(), URLPathNonAscii);
  // Replacing the value after a throw also shows that the failed call released the lock and kept
  // nothing of the old URL.
  SetClientSetting("_VYDGather_Comm_ParentRelayURL", "http://parent:52311/");
  EXPECT_EQ(options.GetParentRelayURL().Text(), UText<UTF8>("http://parent:52311/"));
}

TEST_F(GatherOptionsManagerTest, FoldersLieUnderTheStoragePathAndAreCreated) {
  // The getter must run before the directory check, since the call is what creates the folders.
  EXPECT_EQ(options.GetSiteFolder().Text(), UText<UTF8>(Storage("wwwrootvyd/qzmirror/qzsites")));
  EXPECT_TRUE(std::filesystem::is_directory(Storage("wwwrootvyd/qzmirror/qzsites")));
  EXPECT_EQ(options.GetInboxFolder().Text(), UText<UTF8>(Storage("Mirror Server/inbox")));
  struct stat inbox {};
  // Fatal on failure, because the mode checked next means nothing unless stat filled the
  // structure.
  ASSERT_EQ(stat(Storage("Mirror Server/inbox").c_str(), &inbox), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(inbox.st_mode & 0777, 0700u);
  EXPECT_EQ(options.GetUnpackDirectoryPath().Text(), UText<UTF8>(scratch.Path("tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("tmp")));
  EXPECT_EQ(options.GetRevocationListPath().Text(),
            UText<UTF8>(Storage("Mirror Server/RevocationList/RevocationList.pem")));
  // Checks the folder and not the .pem file, which the getter only names.
  EXPECT_TRUE(std::filesystem::is_directory(Storage("Mirror Server/RevocationList")));
  // A server root of its own does not move the sites.
  SetClientSetting("_VYDRelay_HTTPServer_ServerRootPath", "/srv/root");
  EXPECT_EQ(options.GetSiteFolder().Text(), UText<UTF8>(Storage("wwwrootvyd/qzmirror/qzsites")));
}

TEST_F(GatherOptionsManagerTest, WithoutAStoragePathTheFoldersRaise) {
  // Overwrites the path from SetUp with empty text, which counts as not configured. Both getters
  // below start from the mirror server folder, so they raise before creating anything.
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", ""));
  EXPECT_THROW(options.GetRevocationListPath(), MissingRegistrySetting);
  EXPECT_THROW(options.GetInboxFolder(), MissingRegistrySetting);
}

}  // namespace

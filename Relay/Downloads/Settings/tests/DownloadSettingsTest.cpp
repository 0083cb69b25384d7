#include "Relay/Downloads/Settings/DownloadSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "tests/fakes/Relay/ClientSettingWrites.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string ClientSetting(const char* application, const char* module, const char* variable) {
  AutoUString<UTF8> text("(absent)");
  ReadConfigurationString(kClientSettings, application, module, variable, text);
  return text.Text().StdString();
}

struct DownloadSettingsTest : ::testing::Test {
  ScratchDirectory scratch;
  DownloadSettings options;
  void SetUp() override {
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", "server"));
  }
  std::string Storage(const std::string& relative) { return scratch.Path("server/" + relative); }
};

TEST_F(DownloadSettingsTest, WithoutSettingsEveryValueIsItsDefault) {
  EXPECT_EQ(options.GetCacheLimitBytes(), 1073741824u);
  EXPECT_EQ(options.GetRetryInterval(), 600000000);
  EXPECT_EQ(options.GetMaxDownloadJobs(), DownloadSettings::DefaultMaxDownloadJobs());
  EXPECT_EQ(options.GetRetryLimit(), 5u);
  EXPECT_EQ(options.GetInactivityTimeout(), 30000000);
  EXPECT_TRUE(options.GetUseUrlMoniker());
  EXPECT_FALSE(options.HasHashIndex());
  // Reading the defaults writes nothing back.
  EXPECT_EQ(ClientSetting("VYDGather", "Download", "RetryLimit"), "(absent)");
}

// A stored value out of bounds or with a stray byte is corrected, and the correction stored.
TEST_F(DownloadSettingsTest, BadStoredNumbersAreCorrectedAndWrittenBack) {
  SetClientSetting("_VYDGather_Download_DynamicThrottlePercentage", "250");
  SetClientSetting("_VYDGather_Download_RetryLimit", "5x");
  EXPECT_EQ(options.GetDynamicThrottlePercentage(), 100u);
  EXPECT_EQ(ClientSetting("VYDGather", "Download", "DynamicThrottlePercentage"), "100");
  EXPECT_EQ(options.GetRetryLimit(), 5u);
  EXPECT_EQ(ClientSetting("VYDGather", "Download", "RetryLimit"), "5");
  SetClientSetting("_VYDGather_Comm_UseUrlMoniker", "0");
  EXPECT_FALSE(options.GetUseUrlMoniker());
}

// Download jobs are bounded by default, within tens fitted to the machine; the setting raises or
// lowers the bound, and its largest value stands for the default.
TEST_F(DownloadSettingsTest, DownloadJobsHaveABoundFittedToTheMachineThatTheSettingMoves) {
  EXPECT_GE(DownloadSettings::DefaultMaxDownloadJobs(), DownloadSettings::kLeastDefaultJobs);
  EXPECT_LE(DownloadSettings::DefaultMaxDownloadJobs(), DownloadSettings::kMostDefaultJobs);
  for (const char* value : {"500", "2", "0"}) {
    SetClientSetting("_VYDGather_Download_MaxDownloadJobs", value);
    EXPECT_EQ(options.GetMaxDownloadJobs(), std::stoul(value));
  }
  SetClientSetting("_VYDGather_Download_MaxDownloadJobs", "4294967295");
  EXPECT_EQ(options.GetMaxDownloadJobs(), DownloadSettings::DefaultMaxDownloadJobs());
}

// The older "Sha1" settings count only while the newer ones are absent.
TEST_F(DownloadSettingsTest, OlderHashIndexSettingsCountOnlyWithoutTheNewerOnes) {
  SetClientSetting("_VYDGather_Download_HasSha1Index", "1");
  SetClientSetting("_VYDGather_Download_Sha1IndexPath", "/data/sha1.idx");
  EXPECT_TRUE(options.HasHashIndex());
  EXPECT_EQ(options.GetHashIndexPath().Text(), UText<UTF8>("/data/sha1.idx"));
  SetClientSetting("_VYDGather_Download_HasHashIndex", "0");
  SetClientSetting("_VYDGather_Download_HashIndexPath", "/data/hash.idx");
  EXPECT_FALSE(options.HasHashIndex());
  EXPECT_EQ(options.GetHashIndexPath().Text(), UText<UTF8>("/data/hash.idx"));
}

TEST_F(DownloadSettingsTest, FoldersLieUnderTheStoragePathAndAreCreated) {
  EXPECT_EQ(options.GetDownloadsFolder().Text(),
            UText<UTF8>(Storage("wwwrootvyd/qzmirror/downloads")));
  EXPECT_EQ(options.GetDownloadStateDatabasePath().Text(),
            UText<UTF8>(Storage("Mirror Server/config/DownloadState.db")));
  EXPECT_EQ(options.GetActionURLsURLPrefix(42).Text(),
            UText<UTF8>("/qzmirror/downloads/ActionURLs/dl_42"));
  // A download in progress lies in the active downloads folder, which the question creates.
  EXPECT_EQ(options.GetDownloadFileName(DownloadRequestTarget::URLRequest(7)).Text(),
            UText<UTF8>(Storage("wwwrootvyd/qzmirror/downloads/ActiveDownloads/urlrequest_7")));
  EXPECT_TRUE(
      std::filesystem::is_directory(Storage("wwwrootvyd/qzmirror/downloads/ActiveDownloads")));
  // A server root of its own moves the downloads folder, not the sites.
  SetClientSetting("_VYDRelay_HTTPServer_ServerRootPath", "/srv/root");
  EXPECT_EQ(options.GetDownloadsFolder().Text(), UText<UTF8>("/srv/root/qzmirror/downloads"));
}

TEST_F(DownloadSettingsTest, ThrottleSettingsHaveTheGatherDefaults) {
  const DownloadThrottleOptions throttle = options.GetThrottleSettings();
  EXPECT_EQ(throttle.bytesPerSecond, 0);
  EXPECT_EQ(throttle.group, UText<UTF8>("ipaddress"));
  EXPECT_FALSE(throttle.dynamic.enabled);
  EXPECT_EQ(throttle.dynamic.maximumBytesPerSecond, 4294967295);
  EXPECT_EQ(throttle.dynamic.minimumBytesPerSecond, 0);
  EXPECT_EQ(throttle.dynamic.percentage, 0);
}

// Numbers are unsigned 32 bits widened without sign; a percentage above 100 is capped and the
// cap written back; any stored group counts, an empty one too.
TEST_F(DownloadSettingsTest, ThrottleSettingsAreReadAndCorrected) {
  SetClientSetting("_VYDGather_Download_LimitBytesPerSecond", "4294967295");
  SetClientSetting("_VYDGather_Download_DynamicThrottleEnabled", "2");
  SetClientSetting("_VYDGather_Download_DynamicThrottleMaxBytesPerSecond", "3000000000");
  SetClientSetting("_VYDGather_Download_DynamicThrottleMinBytesPerSecond", "12x");
  SetClientSetting("_VYDGather_Download_DynamicThrottlePercentage", "250");
  SetClientSetting("_VYDGather_Download_ThrottleGroup", "");
  const DownloadThrottleOptions throttle = options.GetThrottleSettings();
  EXPECT_EQ(throttle.bytesPerSecond, 4294967295);
  EXPECT_TRUE(throttle.dynamic.enabled);
  EXPECT_EQ(throttle.dynamic.maximumBytesPerSecond, 3000000000);
  EXPECT_EQ(throttle.dynamic.minimumBytesPerSecond, 0);
  EXPECT_EQ(throttle.dynamic.percentage, 100);
  EXPECT_EQ(ClientSetting("VYDGather", "Download", "DynamicThrottlePercentage"), "100");
  EXPECT_EQ(throttle.group, UText<UTF8>(""));
}

}  // namespace

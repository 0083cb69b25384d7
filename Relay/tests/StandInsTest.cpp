#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Relay/StandIns.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

void SetDownloadSetting(const char* key, const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download", key, text));
}

std::string DownloadSetting(const char* key) {
  AutoUString<UTF8> text("(absent)");
  ReadConfigurationString(kClientSettings, "VYDGather", "Download", key, text);
  return text.Text().StdString();
}

TEST(StandInsTest, BindingNotesEachNameOnceAndHandsTheCallableOn) {
  const std::function<int()> bound = BindStandIn("ZZ Test Operation", [] { return 7; });
  BindStandIn("ZZ Test Operation", [] { return 8; });
  EXPECT_EQ(bound(), 7);
  const std::vector<std::string> names = StandInNamesForTest();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ZZ Test Operation"), 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(StandInsTest, ThrottleSettingsHaveTheGatherDefaults) {
  const ScratchDirectory scratch;
  const DownloadThrottleOptions throttle = ThrottleSettingsStandIn();
  EXPECT_EQ(throttle.bytesPerSecond, 0);
  EXPECT_EQ(throttle.group, UText<UTF8>("ipaddress"));
  EXPECT_FALSE(throttle.dynamic.enabled);
  EXPECT_EQ(throttle.dynamic.maximumBytesPerSecond, 4294967295);
  EXPECT_EQ(throttle.dynamic.minimumBytesPerSecond, 0);
  EXPECT_EQ(throttle.dynamic.percentage, 0);
}

// Numbers are unsigned 32 bits widened without sign; a percentage above 100 is capped and the
// cap written back, as the gather options do; any stored group counts.
TEST(StandInsTest, ThrottleSettingsAreReadAndCorrected) {
  const ScratchDirectory scratch;
  SetDownloadSetting("LimitBytesPerSecond", "4294967295");
  SetDownloadSetting("DynamicThrottleEnabled", "2");
  SetDownloadSetting("DynamicThrottleMaxBytesPerSecond", "3000000000");
  SetDownloadSetting("DynamicThrottleMinBytesPerSecond", "12x");
  SetDownloadSetting("DynamicThrottlePercentage", "250");
  SetDownloadSetting("ThrottleGroup", "");
  const DownloadThrottleOptions throttle = ThrottleSettingsStandIn();
  EXPECT_EQ(throttle.bytesPerSecond, 4294967295);
  EXPECT_TRUE(throttle.dynamic.enabled);
  EXPECT_EQ(throttle.dynamic.maximumBytesPerSecond, 3000000000);
  EXPECT_EQ(throttle.dynamic.minimumBytesPerSecond, 0);
  EXPECT_EQ(throttle.dynamic.percentage, 100);
  EXPECT_EQ(DownloadSetting("DynamicThrottlePercentage"), "100");
  EXPECT_EQ(throttle.group, UText<UTF8>(""));
}

TEST(StandInsTest, TheRevocationListLiesInTheMirrorServerFolder) {
  const ScratchDirectory scratch;
  EXPECT_THROW(RevocationListPathStandIn(), MissingRegistrySetting);
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_EQ(RevocationListPathStandIn().Text(),
            UText<UTF8>(scratch.Path("server/Mirror Server/RevocationList/RevocationList.pem")));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("server/Mirror Server/RevocationList")));
}

TEST(StandInsTest, TheDownloadStateLiesInTheMirrorConfigAndTheDownloadsUnderTheWebRoot) {
  const ScratchDirectory scratch;
  EXPECT_THROW(DownloadStateDatabasePathStandIn(), MissingRegistrySetting);
  EXPECT_THROW(DownloadsFolderStandIn(), MissingRegistrySetting);
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_EQ(DownloadStateDatabasePathStandIn().Text(),
            UText<UTF8>(scratch.Path("server/Mirror Server/config/DownloadState.db")));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("server/Mirror Server/config")));
  EXPECT_EQ(DownloadsFolderStandIn().Text(),
            UText<UTF8>(scratch.Path("server/wwwrootvyd/qzmirror/downloads")));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "ServerRootPath",
                                       scratch.Path("root")));
  EXPECT_EQ(DownloadsFolderStandIn().Text(), UText<UTF8>(scratch.Path("root/qzmirror/downloads")));
}

}  // namespace

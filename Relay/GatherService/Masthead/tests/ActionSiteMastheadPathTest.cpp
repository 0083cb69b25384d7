/*
 * Checks how the location of the action-site masthead is derived from the client's StoragePath
 * setting. Each test stores the setting through one helper, then calls ActionSiteMastheadPath,
 * which looks the setting up at the call. A usable path gets the file name appended, and a missing
 * one leads to a log message and an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A failed ASSERT_TRUE returns from this helper alone, so the calling test is marked failed but
// runs on.
void SetClientStoragePath(const char* path) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", path));
}

TEST(ActionSiteMastheadPathTest, IsActionSiteApmmInTheClientsStorageFolder) {
  const ScratchDirectory scratch;
  // A relative path is taken below the scratch directory, while the absolute one further down is
  // used as it stands.
  SetClientStoragePath("client");
  EXPECT_EQ(ActionSiteMastheadPath().Text(), UText<UTF8>(scratch.Path("client/ActionSite.apmm")));
  SetClientStoragePath("/elsewhere/data");
  EXPECT_EQ(ActionSiteMastheadPath().Text(), UText<UTF8>("/elsewhere/data/ActionSite.apmm"));
}

// An absent and an empty storage path alike say so on the critical channel and raise.
TEST(ActionSiteMastheadPathTest, AMissingStoragePathIsLoggedAndRaises) {
  for (const std::optional<const char*> stored : {std::optional<const char*>(), {""}}) {
    SCOPED_TRACE(stored.has_value() ? "empty" : "absent");
    const ScratchDirectory scratch;
    if (stored.has_value()) {
      SetClientStoragePath(*stored);
    }
    LogManagerRecording log{kCriticalChannel};
    EXPECT_THROW(ActionSiteMastheadPath(), UnknownMastheadLocation);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Client StoragePath Registry entry missing."});
  }
}

}  // namespace

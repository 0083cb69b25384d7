#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Relay/GatherService/GatherMirror/MastheadPlugin.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Interfaces/FakeParentSiteVersions.h"
#include "tests/fakes/Relay/RecordingNotificationQueue.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kActionSite[] = "http://parent.test:52311/cgi-bin/bfgather.exe/actionsite";

// The plug-in over a real gather state on the scratch root ("server" as the storage path); the
// agent's masthead lies at `agentFile`, which the test writes or leaves missing. Requests come from
// loopback clients and run on the test's thread.
struct MastheadPluginTest : ::testing::Test, LoopbackRequestFixture {
  MastheadPluginTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", "server"));
    std::filesystem::create_directories(scratch.Path("client"));
    map = std::make_unique<URLToGatherIDMap>(options.GetInboxFolder(), options);
    state = std::make_unique<GatherState>(options.GetInboxFolder(), options, *map, notifications,
                                          parentVersions, mirrorLocks, revocations);
  }

  GatherOptionsManager options;
  std::unique_ptr<URLToGatherIDMap> map;
  RecordingNotificationQueue notifications;
  FakeParentSiteVersions parentVersions;
  MirrorDirectoryLock mirrorLocks;
  RevocationStore revocations;
  std::unique_ptr<GatherState> state;
  const std::string agentFile = scratch.Path("client") + "/ActionSite.apmm";

  // Commits many-version 1 of the action site in a mirror folder holding `masthead` (none: no file).
  void CommitActionSite(const char* masthead) {
    // The action site is gathered by its many-version.
    const ManyVersion version{1};
    const ExpectedSiteVersion expected = ExpectedSiteVersion::CRC(ManyVersionCRC(version));
    state->QueueSiteGatherRequest(kActionSite, expected, 0, false);
    const std::uint32_t siteID = map->GetSiteID(kActionSite);
    const std::string folder =
        options.GetSiteFolder().Text().StdString() + "/actionmirror_" + std::to_string(siteID);
    std::filesystem::create_directories(folder);
    if (masthead != nullptr) {
      WriteFile(folder + "/ActionSite.apmm", masthead);
    }
    state->SuccessfulSiteGather(siteID, "Gather successful.", 0, version, expected,
                                FileLocation(UText<UTF8>(folder)));
  }

  ClientAnswer Send(MastheadPlugin& plugIn, const std::string& method, const std::string& path) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, method + " /" + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  // The same for a HEAD, whose answer has no body.
  ClientAnswer SendHead(MastheadPlugin& plugIn, const std::string& path) {
    const SharingPtr<HTTPRequestParameters> request =
        requests.Request(client, "HEAD /" + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadHeadAnswer();
  }
  // Over the agent's file; `onOpened` runs after each file is opened.
  std::unique_ptr<MastheadPlugin> PlugIn(std::function<void()> onOpened = {}) {
    return std::make_unique<MastheadPlugin>(
        *state, kActionSite, [this] { return FileLocation(UText<UTF8>(agentFile)); },
        std::move(onOpened));
  }
};

// Both paths and every method give the file's bytes unchanged with their exact length; the agent's
// copy serves while the action site is unknown to the gather state.
TEST_F(MastheadPluginTest, BothPathsServeTheAgentsFileWhileTheSiteIsNotGathered) {
  const std::string masthead = std::string("MIME-Version: 1.0\r\n\r\nsigned\0bytes\n", 32);
  WriteFile(agentFile, masthead);
  const std::unique_ptr<MastheadPlugin> plugIn = PlugIn();
  EXPECT_THAT(plugIn->Paths(), ElementsAre(CopiedUString<UTF8>("masthead"),
                                           CopiedUString<UTF8>("masthead/masthead.apmm")));
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"masthead", "masthead/masthead.apmm"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const ClientAnswer answer = Send(*plugIn, method, path);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(masthead.size()));
      EXPECT_TRUE(answer.complete);
      EXPECT_EQ(answer.body, masthead);
    }
  }
}

// The routes bring here every path below "masthead"; only its own paths (in any case, as the routes
// read them) name the file. A path below it, or one that ends in "/" or an escaped "/" after the
// file, is answered the 404 error page, as a path below a static file is.
TEST_F(MastheadPluginTest, OnlyItsOwnPathsNameTheFile) {
  WriteFile(agentFile, "masthead bytes");
  const std::unique_ptr<MastheadPlugin> plugIn = PlugIn();
  for (const char* path : {"Masthead/MASTHEAD.apmm", "%6Dasthead", "masthead/./masthead.apmm"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Send(*plugIn, "GET", path).body, "masthead bytes");
  }
  for (const char* path :
       {"masthead/", "masthead/masthead.apmm/", "masthead/masthead.apmm//",
        "masthead/masthead.apmm/.", "masthead/masthead.apmm/..", "masthead/masthead.apmm%2F",
        "masthead/masthead.apmm%2f", "masthead%2Fmasthead.apmm", "masthead/x",
        "masthead/masthead.apmm/x"}) {
    SCOPED_TRACE(path);
    const ClientAnswer answer = Send(*plugIn, "GET", path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, MakeErrorPageResponse(404).Body().StdString());
  }
}

// A HEAD is answered as the GET without the body: the same head, "Content-Length" the file's; and
// the 404 of a missing file without its text. Nothing follows the head.
TEST_F(MastheadPluginTest, AHeadGetsTheHeadOfTheGetAlone) {
  const std::string masthead = "MIME-Version: 1.0\r\n\r\nsigned";
  WriteFile(agentFile, masthead);
  const std::unique_ptr<MastheadPlugin> plugIn = PlugIn();
  EXPECT_TRUE(plugIn->AnswersHEAD());
  const ClientAnswer get = Send(*plugIn, "GET", "masthead");
  const ClientAnswer head = SendHead(*plugIn, "masthead");
  EXPECT_EQ(head.head, get.head);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(masthead.size()));
  EXPECT_EQ(client.ReadToEnd(), "");

  std::filesystem::remove(agentFile);
  const ClientAnswer missing = SendHead(*plugIn, "masthead");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Length"), "23");
  EXPECT_EQ(client.ReadToEnd(), "");
}

// The committed mirror's copy wins over a differing agent copy; a committed folder without the
// file falls back to the agent's; with neither the answer is the 404 text.
TEST_F(MastheadPluginTest, TheMirroredCopyWinsAndTheAgentsIsTheFallback) {
  WriteFile(agentFile, "agent copy");
  const std::unique_ptr<MastheadPlugin> plugIn = PlugIn();
  CommitActionSite("mirrored copy");
  EXPECT_EQ(Send(*plugIn, "GET", "masthead").body, "mirrored copy");

  std::filesystem::remove(
      state->GetSiteFolder(kActionSite).Child(FileName("ActionSite.apmm")).Text().StdString());
  EXPECT_EQ(Send(*plugIn, "GET", "masthead").body, "agent copy");

  std::filesystem::remove(agentFile);
  const ClientAnswer missing = Send(*plugIn, "GET", "masthead");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(missing.body, "Masthead file not found");
}

// A plug-in made before the relay knows its gather URL (an empty one) serves the agent's copy
// instead of failing on the unknown site.
TEST_F(MastheadPluginTest, AnUnknownGatherURLServesTheAgentsCopy) {
  WriteFile(agentFile, "agent copy");
  MastheadPlugin plugIn(*state, "", [this] { return FileLocation(UText<UTF8>(agentFile)); });
  const ClientAnswer answer = Send(plugIn, "GET", "masthead");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "agent copy");
}

// A failure to find the agent's file (its storage path unknown) is a 500 with the description and
// a critical line.
TEST_F(MastheadPluginTest, AFailureIsAnsweredWith500AndLogged) {
  ServerLog log;
  MastheadPlugin plugIn(*state, kActionSite,
                        []() -> FileLocation { throw FileIOError(13); });
  const ClientAnswer answer = Send(plugIn, "GET", "masthead");
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr("FileIOError"));
  EXPECT_THAT(log.Lines(), testing::Contains(HasSubstr("critical: MastheadPlugin Error: ")));
}

// A masthead replaced (renamed over, as the agent and the gather do) between the open and the
// answer gives the whole of the file that was opened, its "Content-Length" its size, whether the
// new file is longer or shorter.
TEST_F(MastheadPluginTest, AFileReplacedDuringAnswersNeverGivesAnotherLength) {
  const std::string shortFile(100, 's');
  const std::string longFile(20000, 'l');
  for (const bool growing : {true, false}) {
    SCOPED_TRACE(growing ? "replaced by a longer file" : "replaced by a shorter file");
    const std::string& opened = growing ? shortFile : longFile;
    WriteFile(agentFile, opened);
    int replaced = 0;
    const std::unique_ptr<MastheadPlugin> plugIn = PlugIn([&] {
      WriteFile(agentFile + ".new", growing ? longFile : shortFile);
      std::filesystem::rename(agentFile + ".new", agentFile);
      ++replaced;
    });
    const ClientAnswer answer = Send(*plugIn, "GET", "masthead");
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(opened.size()));
    EXPECT_TRUE(answer.body == opened) << answer.body.size();
  }
}

}  // namespace

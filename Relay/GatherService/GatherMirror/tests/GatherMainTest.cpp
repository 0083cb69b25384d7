#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Relay/GatherService/GatherMirror/ConnectivityTest.h"
#include "Relay/GatherService/GatherMirror/GatherMain.h"
#include "Relay/GatherService/GatherMirror/tests/GatherDownloads.h"
#include "Relay/GatherService/GatherState/tests/GatherStateFixture.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/SystemAndClientCATrust.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void SetFlag(const char* name, const char* value) {
  ASSERT_TRUE(ClientSettings().SetString(name, value));
}

struct ConnectivityTestTest : GatherStateFixture {
  FakeParentServer server;
  HTTPRequester requester;
};

// The stored bits and the result by the two flags and the parent's URL; the probe goes to the
// current parent, with one "/" before "ConnectivityTest".
TEST_F(ConnectivityTestTest, TheBitsFollowTheFlagsAndTheParentsAnswer) {
  server.Enqueue(FakeReply::Answer(200, "OK"));
  ASSERT_TRUE(GatherServiceSubsectionStore().SetString("DownloadMirror URL",
                                                       UText<UTF8>(server.URL("/old/"))));
  EXPECT_FALSE(TestParentConnectivity(options, requester));
  EXPECT_EQ(options.GetConnectivityTestResult(), 15u);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].RequestLine(), "GET /old/ConnectivityTest HTTP/1.1");

  // A parent switch names the current parent in its own setting.
  SetFlag("_VYDGather_Comm_ParentRelayURL", server.URL("/current").c_str());
  server.Enqueue(FakeReply::Answer(404, "Not Found"));
  EXPECT_FALSE(TestParentConnectivity(options, requester));
  EXPECT_EQ(options.GetConnectivityTestResult(), 11u);
  EXPECT_EQ(server.Requests().back().RequestLine(), "GET /current/ConnectivityTest HTTP/1.1");

  SetFlag("_VYDGather_Download_CheckParentFlag", "0");
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  EXPECT_FALSE(TestParentConnectivity(options, requester));
  EXPECT_EQ(options.GetConnectivityTestResult(), 0u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ConnectivityTestTest, AnEmptyParentSendsNothingAndTheContentHostSetsBit16) {
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  EXPECT_FALSE(TestParentConnectivity(options, requester));
  EXPECT_EQ(options.GetConnectivityTestResult(), 1u);

  SetFlag("_VYDGather_Download_CheckInternetFlag", "1");
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "ConnectivityTest",
                                       "ContentHostURL", UText<UTF8>(server.URL("/probe"))));
  server.Enqueue(FakeReply::Answer(200, "OK"));
  EXPECT_TRUE(TestParentConnectivity(options, requester));
  EXPECT_EQ(options.GetConnectivityTestResult(), 25u);
  EXPECT_EQ(server.Requests().back().RequestLine(), "GET /probe HTTP/1.1");

  // A host that cannot be reached is a false result, never an exception.
  server.Stop();
  EXPECT_FALSE(RequestConnectivity(UText<UTF8>(server.URL("/probe")), requester,
                                   ConnectivityPeer::kContentHost));
}

// An HTTPS content host is trusted when the system's bundle or the deployment's client CA issued
// its certificate, and refused when neither did.
TEST_F(ConnectivityTestTest, AnHTTPSContentHostIsTrustedByTheSystemBundleOrTheClientCA) {
  const TestPKI& pki = TestPKI::Instance();
  server.ServeTLS(pki.Server().certificate.Get(), pki.Server().key.Get());
  server.SetDefaultReply(FakeReply::Answer(200, "OK"));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", UText<UTF8>(scratch.Path("client"))));
  const std::string clientCA = GetClientCACertificatePath().Text().StdString();
  std::filesystem::create_directories(std::filesystem::path(clientCA).parent_path());
  const struct {
    X509* bundle;
    X509* clientCA;
    bool trusted;
  } cases[] = {
      {pki.Root().certificate.Get(), nullptr, true},
      {pki.Stranger().certificate.Get(), pki.Root().certificate.Get(), true},
      {pki.Stranger().certificate.Get(), nullptr, false},
  };
  for (const auto& c : cases) {
    WriteFile(scratch.Path("bundle.pem"), CertificatePEM(c.bundle));
    std::filesystem::remove(clientCA);
    if (c.clientCA != nullptr) {
      WriteFile(clientCA, CertificatePEM(c.clientCA));
    }
    const ScopedOverride<std::optional<FileLocation>> bundle{&SetSystemCABundleForTest,
                                                             scratch.Location("bundle.pem")};
    EXPECT_EQ(RequestConnectivity(UText<UTF8>(server.HTTPSURL("/probe")), requester,
                                  ConnectivityPeer::kContentHost),
              c.trusted)
        << &c - cases;
  }
  // Only the answered probes reached the host.
  EXPECT_EQ(server.Requests().size(), 2u);
}

struct GatherMainTest : GatherStateFixture {
  std::string Inbox(const std::string& name) { return inbox.Text().StdString() + "/" + name; }
  void Install() {
    InstallInboxArchives(inbox, options, *state, *map, SiteMastheadLookup{});
  }
};

// Only a regular file of the relay's user is unpacked (a damaged one fails and goes); a folder
// stays; a link goes as a link and another owner's file goes unread, each with its line.
TEST_F(GatherMainTest, TheInboxHandsOverOnlyTheRelaysOwnFiles) {
  WriteFile(Inbox("archive_a"), "not an archive");
  std::filesystem::create_directory(Inbox("archive_b"));
  const std::string outside = scratch.Path("outside");
  WriteFile(outside, "kept");
  std::filesystem::create_symlink(outside, Inbox("archive_c"));
  WriteFile(Inbox("other_file"), "not matched");
  Install();
  EXPECT_FALSE(std::filesystem::exists(Inbox("archive_a")));
  EXPECT_THAT(Lines("Failed to process archive_* file: ", "critical"), ::testing::SizeIs(1));
  EXPECT_TRUE(std::filesystem::is_directory(Inbox("archive_b")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Inbox("archive_c"))));
  EXPECT_EQ(ReadFile(outside), "kept");
  EXPECT_TRUE(std::filesystem::exists(Inbox("other_file")));

  ClearLog();
  WriteFile(Inbox("archive_d"), "someone else's");
  {
    const ScopedOverride<RelayOwnerCheck> nobody{&SetRelayOwnerCheckForTest,
                                                 [](std::uint32_t) { return false; }};
    Install();
  }
  EXPECT_FALSE(std::filesystem::exists(Inbox("archive_d")));
  EXPECT_THAT(Lines("", "critical"),
              ElementsAre(HasSubstr("Refusing inbox file: " + Inbox("archive_d"))));
}

// With both intervals 0 only the start test runs; queued gathers are launched; a stop during
// the wait ends the loop promptly.
TEST_F(GatherMainTest, TheLoopLaunchesGathersAndEndsOnTheStopEvent) {
  // The loop's waits and the probe's time-outs run on the machine's clock here.
  const ScopedClock systemClock{Clock::System()};
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "50"));
  for (const char* interval : {"SuccessInterval", "FailureInterval"}) {
    ASSERT_TRUE(
        WriteConfigurationString(kClientSettings, "VYDGather", "ConnectivityTest", interval, "0"));
  }
  FakeParentServer server;
  ASSERT_TRUE(GatherServiceSubsectionStore().SetString("DownloadMirror URL",
                                                       UText<UTF8>(server.URL("/"))));
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  server.Enqueue(FakeReply::Answer(200, "OK"));
  state->QueueSiteGatherRequest("http://h/x/one", ExpectedSiteVersion::Absent(), 0, false);
  state->QueueSiteGatherRequest("http://h/x/two", ExpectedSiteVersion::Absent(), 0, false);
  HTTPRequester requester;
  Event stop;
  const Event quit;
  GatherDownloads downloads(options, notifications, stop);
  std::thread loop([&] {
    GatherMain(options, stop, quit, *map, *state, downloads.manager, requester,
               SiteMastheadLookup{});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state->QueuedRequestsForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);
  stop.Set();
  loop.join();
  std::size_t probes = 0;
  for (const FakeRequest& request : server.Requests()) {
    probes += request.RequestLine() == "GET /ConnectivityTest HTTP/1.1" ? 1 : 0;
  }
  EXPECT_EQ(probes, 1u);
}

// Each pass runs a download round; while a download is in progress the loop waits the active
// delay, so a target requested then starts within it rather than after the inactive one.
TEST_F(GatherMainTest, EachPassRunsTheDownloadRoundAndWaitsLessWhileDownloadsRun) {
  const ScopedClock systemClock{Clock::System()};
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "ActiveLoopDelayMilliseconds", "20"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "600000"));
  for (const char* interval : {"SuccessInterval", "FailureInterval"}) {
    ASSERT_TRUE(
        WriteConfigurationString(kClientSettings, "VYDGather", "ConnectivityTest", interval, "0"));
  }
  SetFlag("_VYDGather_Download_CheckParentFlag", "0");
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  HTTPRequester requester;
  Event stop;
  const Event quit;
  GatherDownloads downloads(options, notifications, stop);
  const DownloadRequestTarget first = DownloadRequestTarget::Indexed(17, 1, "http://h/1");
  const DownloadRequestTarget second = DownloadRequestTarget::Indexed(17, 2, "http://h/2");
  downloads.manager.RequestDownloads({first}, QueueMode::kNormal);
  std::thread loop([&] {
    GatherMain(options, stop, quit, *map, *state, downloads.manager, requester,
               SiteMastheadLookup{});
  });
  const auto waitForStarts = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (downloads.downloader.Started().size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  waitForStarts(1);
  downloads.manager.RequestDownloads({second}, QueueMode::kNormal);
  waitForStarts(2);
  stop.Set();
  loop.join();
  EXPECT_THAT(downloads.downloader.Started(),
              ElementsAre(FormatDownloadRequestTarget(first).Text().StdString(),
                          FormatDownloadRequestTarget(second).Text().StdString()));
}

}  // namespace

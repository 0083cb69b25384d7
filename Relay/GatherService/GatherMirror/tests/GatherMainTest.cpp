#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Relay/GatherService/GatherMirror/ConnectivityTest.h"
#include "Relay/GatherService/GatherMirror/GatherMain.h"
#include "Relay/GatherService/GatherMirror/GatherLoop.h"
#include "Relay/GatherService/GatherMirror/tests/GatherDownloads.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/OtherAccount.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/ReportUpload/VolumeRoom.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/TimeScaledRequester.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedEnvironment.h"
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
    // The bundle alone stands for the system's anchors.
    std::filesystem::create_directories(scratch.Path("no-anchors"));
    const ScopedEnvironment bundle("SSL_CERT_FILE", scratch.Path("bundle.pem"));
    const ScopedEnvironment noFolder("SSL_CERT_DIR", scratch.Path("no-anchors"));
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
  void Install() { InstallInboxArchives(inbox, options, *state, *map, noMasthead, room); }
  // No masthead governs any site.
  FakeSiteMastheadLookup noMasthead = FakeSiteMastheadLookup::Nowhere();
  // The volume's free space as the unpacks read it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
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
  if (!GiveToOtherAccount(Inbox("archive_d"))) {
    GTEST_SKIP() << "only root can give a file to another account";
  }
  Install();
  EXPECT_FALSE(std::filesystem::exists(Inbox("archive_d")));
  EXPECT_THAT(Lines("", "critical"),
              ElementsAre(HasSubstr("Refusing inbox file: " + Inbox("archive_d"))));
}

// With both intervals 0 only the start test runs; queued gathers are launched; once they have
// ended, a stop during the wait ends the loop within a second.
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
  GatherDownloads downloads(notifications, stop);
  std::thread loop([&] {
    GatherMain(options, stop, quit, *map, *state, downloads.manager, requester, noMasthead, room);
  });
  // Both gathers end (the parent gather URL is not set).
  const std::uint32_t ids[] = {map->GetSiteID("http://h/x/one"), map->GetSiteID("http://h/x/two")};
  const auto ended = [&] {
    if (state->QueuedRequestsForTest() != 0) {
      return false;
    }
    for (const std::uint32_t id : ids) {
      if (Lines(std::to_string(id) + ": ").empty()) {
        return false;
      }
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended());
  // Then a stop during the wait ends the thread (within seconds on a loaded machine).
  const auto stopped = std::chrono::steady_clock::now();
  stop.Set();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  std::size_t probes = 0;
  for (const FakeRequest& request : server.Requests()) {
    probes += request.RequestLine() == "GET /ConnectivityTest HTTP/1.1" ? 1 : 0;
  }
  EXPECT_EQ(probes, 1u);
}

// Each pass runs a download round; while a download is in progress the loop waits the active
// delay, so a target requested then starts within it rather than after the inactive one. The
// run's gather loop (GatherLoop) runs the passes from its making, and its end stops and joins them
// without the stop event: a run that fails is not taken for a stop request.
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
  GatherDownloads downloads(notifications, stop);
  const DownloadRequestTarget first = DownloadRequestTarget::Indexed(17, 1, "http://h/1");
  const DownloadRequestTarget second = DownloadRequestTarget::Indexed(17, 2, "http://h/2");
  downloads.manager.RequestDownloads({first}, QueueMode::kNormal);
  auto loop = std::make_unique<GatherLoop>(options, stop, *map, *state, downloads.manager,
                                           requester, noMasthead, room);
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
  loop.reset();
  EXPECT_FALSE(stop.Wait(0));
  EXPECT_THAT(downloads.downloader.Started(),
              ElementsAre(FormatDownloadRequestTarget(first).Text().StdString(),
                          FormatDownloadRequestTarget(second).Text().StdString()));
}

// The probe at the start of the loop holds its thread, which launches the gathers and runs the
// download round, no longer than its deadline: a parent that trickles its answer to the probe, fast
// enough for the least rate but without end, delays them by that deadline alone (here a tenth of
// it: the requester divides every time of a request's bounds by 10).
TEST_F(GatherMainTest, ATrickledProbeLeavesGathersAndDownloadsRunning) {
  const ScopedClock systemClock{Clock::System()};
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "ActiveLoopDelayMilliseconds", "20"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "20"));
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  FakeParentServer server;
  // 4,000 bytes a second, four times the least rate.
  server.Enqueue(FakeReply::Trickle(200, 400, std::chrono::milliseconds(100)));
  server.SetDefaultReply(FakeReply::Answer(404, "Not Found"));
  ASSERT_TRUE(GatherServiceSubsectionStore().SetString("DownloadMirror URL",
                                                       UText<UTF8>(server.URL("/"))));
  SetFlag("_VYDGather_Comm_ParentRelayURL", server.URL("/p/gather").c_str());
  state->QueueSiteGatherRequest("http://h/x/one", ExpectedSiteVersion::Absent(), 0, false);
  HTTPRequester plain;
  TimeScaledRequester requester(plain, 10);
  Event stop;
  const Event quit;
  GatherDownloads downloads(notifications, stop);
  const DownloadRequestTarget target = DownloadRequestTarget::Indexed(17, 1, "http://h/1");
  downloads.manager.RequestDownloads({target}, QueueMode::kNormal);
  const auto start = std::chrono::steady_clock::now();
  std::thread loop([&] {
    GatherMain(options, stop, quit, *map, *state, downloads.manager, requester, noMasthead, room);
  });
  const auto running = [&] {
    return !Lines("Beginning gather of site http://h/x/one").empty() &&
           !downloads.downloader.Started().empty();
  };
  while (!running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ran = running();
  stop.Set();
  server.Stop();
  loop.join();
  EXPECT_TRUE(ran);
  EXPECT_THAT(downloads.downloader.Started(),
              ElementsAre(FormatDownloadRequestTarget(target).Text().StdString()));
  EXPECT_THAT(Lines("Exception testing connectivity: "),
              ElementsAre(HasSubstr("passed its deadline of 3000 ms")));
  ASSERT_FALSE(requester.Asked().empty());
  EXPECT_EQ(requester.Asked().front().deadline, kConnectivityTestDeadline);
}

// Each pass launches one gather, the first queued first; the gather begins before the next pass.
// The loop waits in the fixture's clock, which the test moves pass by pass.
TEST_F(GatherMainTest, EachPassLaunchesTheNextGatherInQueueOrder) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "50"));
  SetFlag("_VYDGather_Download_CheckParentFlag", "0");
  SetFlag("_VYDGather_Download_CheckInternetFlag", "0");
  // The gathers end at the parent's 404, which needs no retry wait.
  FakeParentServer parent;
  parent.SetDefaultReply(FakeReply::Answer(404, "Not Found"));
  SetFlag("_VYDGather_Comm_ParentRelayURL", parent.URL("/p/gather").c_str());
  state->QueueSiteGatherRequest("http://h/x/one", ExpectedSiteVersion::Absent(), 0, false);
  state->QueueSiteGatherRequest("http://h/x/two", ExpectedSiteVersion::Absent(), 0, false);
  HTTPRequester requester;
  Event stop;
  const Event quit;
  std::atomic<std::thread::id> loopThread{};
  std::mutex lock;
  std::vector<std::size_t> queuedAtWait;
  clock.OnWait([&](std::size_t) {
    if (std::this_thread::get_id() != loopThread.load()) {
      return;
    }
    const std::size_t queued = state->QueuedRequestsForTest();
    std::size_t pass = 0;
    {
      const std::lock_guard<std::mutex> hold(lock);
      queuedAtWait.push_back(queued);
      pass = queuedAtWait.size();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Lines("Beginning gather of site ").size() < std::min<std::size_t>(pass, 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  GatherDownloads downloads(notifications, stop);
  std::thread loop([&] {
    loopThread = std::this_thread::get_id();
    GatherMain(options, stop, quit, *map, *state, downloads.manager, requester, noMasthead, room);
  });
  const auto passes = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    return queuedAtWait.size();
  };
  // Each pass ends in the loop's wait (recorded above); moving the clock past it starts the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t pass = 1; pass <= 3; ++pass) {
    while (passes() < pass && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pass < 3) {
      clock.Advance(50'000);
    }
  }
  stop.Set();
  loop.join();
  clock.OnWait({});
  EXPECT_THAT(queuedAtWait, ::testing::ElementsAreArray({1u, 0u, 0u}));
  EXPECT_THAT(Lines("Beginning gather of site "),
              ElementsAre("Beginning gather of site http://h/x/one",
                          "Beginning gather of site http://h/x/two"));
}

// An archive of a site whose folder is being filled, or for which the volume has no room above
// its margin, stays in the inbox and is installed at a later pass, once the folder is free and
// room was found.
TEST_F(GatherMainTest, AnArchiveThatCannotBeInstalledNowWaitsForALaterPass) {
  const TrustAnchorsForTest anchors(scratch);
  const std::string url = "http://h/x/ext";
  const std::uint32_t siteID = map->GetOrCreateSiteID(UText<UTF8>(url));
  WriteArchiveForTest(
      FileLocation(UText<UTF8>(Inbox("archive_e"))),
      {{"Manifest", "1\r\n42\r\n" + url + "\r\n"},
       {"a.txt", "A"},
       {"__sdirlist", SignedForTest(SiteListForTest(42, {{"a.txt", "A"}}), TestPKI::Instance().Site())}},
      kNow);
  FakeSiteMastheadLookup lookup;
  const std::string folder = SiteFolder("enterprisemirror_" + std::to_string(siteID) + "_42");
  {
    MirrorDirectoryLockToken gathering(mirrorLocks);
    ASSERT_TRUE(gathering.TryAcquireLock(FileLocation(UText<UTF8>(folder))));
    InstallInboxArchives(inbox, options, *state, *map, lookup, room);
    EXPECT_TRUE(std::filesystem::exists(Inbox("archive_e")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/a.txt"));
  }
  volume = [](const FileLocation&) {
    return VolumeSpace{1ull << 30, FreeSpaceMargin(1ull << 30)};
  };
  InstallInboxArchives(inbox, options, *state, *map, lookup, room);
  EXPECT_TRUE(std::filesystem::exists(Inbox("archive_e")));
  EXPECT_FALSE(std::filesystem::exists(folder + "/a.txt"));
  EXPECT_THAT(Lines("Failed to process archive_* file: ", "critical"),
              ElementsAre(HasSubstr(" would keep less than its free-space margin")));
  volume = &ReadVolumeSpace;
  InstallInboxArchives(inbox, options, *state, *map, lookup, room);
  EXPECT_FALSE(std::filesystem::exists(Inbox("archive_e")));
  EXPECT_EQ(state->GetCommittedVersion(UText<UTF8>(url)), 42u);
  EXPECT_EQ(ReadFile(folder + "/a.txt"), "A");
}

struct PluginStepsTest : ::testing::Test, DownloadManagerFixture {};

// Every "plugin_*" entry goes, read or not; a failing one is logged and the others still run.
TEST_F(PluginStepsTest, EveryPluginEntryIsRemovedAfterItsTurn) {
  LogManagerRecording log({kCriticalChannel, kDebugChannel});
  Make();
  const std::string inbox = scratch.Path("inbox");
  std::filesystem::create_directories(inbox + "/plugin_dir");
  WriteFile(scratch.Path("outside"), R"({"message":"status","id":1,"status":[]})");
  std::filesystem::create_symlink(scratch.Path("outside"), inbox + "/plugin_link");
  WriteFile(inbox + "/plugin_bad", "{");
  WriteFile(inbox + "/plugin_status", R"({"message":"status","id":5,"status":[]})");
  WriteFile(inbox + "/other", "x");
  DownloadPluginManager plugins(settings, scratch.Location("inbox"), *manager);
  RunDownloadPluginSteps(scratch.Location("inbox"), plugins);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("other"));
  EXPECT_TRUE(std::filesystem::exists(scratch.Path("outside")));
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Failed to process plugin_* file: ");
                          }),
            1);
  EXPECT_THAT(lines, ::testing::Contains("DownloadPluginManager: received status update from plugin 5"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Ignoring inbox file not owned by the relay's account: " +
                                         inbox + "/plugin_link")));
}

}  // namespace

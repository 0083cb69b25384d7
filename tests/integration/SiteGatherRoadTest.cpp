// The road of a site: a client asks the relay for a site its fake parent (tests/fakes/SiteParent/)
// serves, the full site's last listed file grown by 64 MiB; the relay gathers, verifies and serves
// the listed files and nothing else, and a full site of exactly them. Then a second relay, whose
// gather parent is the first, gathers the site from it alone. No path of a version answers before
// its check, also across a kill in the middle of a transfer. Every wait has a deadline, and a
// failure prints the relays' log files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/integration/RoadTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The site's URL as a query value.
std::string QueryValue(const std::string& text) {
  return URLEncodeText(UText<UTF8>(text), URLUnreservedChars()).Text().StdString();
}

// One GET from 127.0.0.2 on a new connection, as a client of the relay asks.
ClientAnswer Get(std::uint16_t port, const std::string& target) {
  TestClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: relay\r\nUser-Agent: Tarvok 9.7.3.12\r\n" +
              "Connection: close\r\n\r\n");
  return client.ReadAnswer();
}

// How long the road waits for one step (a relay's start, a gather) at most.
constexpr auto kStepDeadline = std::chrono::seconds(50);

// Seeds the state root of VYD_ROOT as `make run` seeds one, on a free port, its
// own address its "Hostname", the gather parent at the URL and the gather loop turning every 100 ms;
// answers the relay's address.
std::string SeedGatheringRelay(const std::string& parentURL) {
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  SeedDevelopmentMasthead();
  const std::uint16_t port = FreePort();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                       std::to_string(port)));
  EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer",
                                       "Hostname", address));
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                       parentURL));
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "100"));
  return address;
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The log files of the relays on the state roots, for a failure's message.
std::string Logs(const std::vector<std::pair<std::string, std::string>>& roots) {
  std::string logs;
  for (const auto& [relay, root] : roots) {
    logs += "--- relay " + relay + " ---\n" + ReadFile(root + "/logfile.txt") + "\n";
  }
  return logs;
}

const std::string kQuestion =
    "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" + QueryValue(kDevelopmentGatherURL);

// Asks the relay for the site until it answers it (kStepDeadline at most).
ClientAnswer AskUntilTheSiteIsAnswered(const std::string& address) {
  ClientAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = Get(PortOf(address), kQuestion);
  } while (answer.status != 200 && std::chrono::steady_clock::now() < deadline);
  return answer;
}

// What a hostile parent's full-site archive carries: the site's files, the last grown past its
// listed size by 64 MiB (of zeros, so that the archive stays small on the wire). An archive with
// more entries than the list names is refused as it arrives (GatherSiteTest), so this is what may
// pass the extraction and would be served as it came.
std::string GrownArchive(FakeSiteParent& parent, const FakeSiteVersion& site) {
  FakeSiteFiles entries = site.files;
  entries.back().second += std::string(64 * 1024 * 1024, '\0');
  return parent.Archive(entries);
}

// "{size} bytes, sha256 {hex}": a file's bytes as a failure may print them.
std::string Summary(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, sha256 " + SHA256HexOf(bytes);
}

// The files as (name, summary).
std::map<std::string, std::string> Summaries(const FakeSiteFiles& files) {
  std::map<std::string, std::string> summaries;
  for (const auto& [name, bytes] : files) {
    summaries[name] = Summary(bytes);
  }
  return summaries;
}

// The files of an archive's bytes as (name, summary; "/" for a folder), unpacked below the folder.
std::map<std::string, std::string> ArchiveFiles(const std::string& archive,
                                                const std::string& folder) {
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/archive", archive);
  std::filesystem::create_directories(folder + "/files");
  WriteRoom::Uncounted room;
  ExtractArchive(FileLocation(UText<UTF8>(folder + "/archive")),
                 FileLocation(UText<UTF8>(folder + "/files")), 0, room);
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder + "/files")) {
    files[std::filesystem::relative(item.path(), folder + "/files").string()] =
        item.is_regular_file() ? Summary(ReadFile(item.path().string())) : "/";
  }
  return files;
}

// Fetches every file of the site from the folder that the relay's site answer names; each must be
// the site's bytes, the folder's lists the signed list as the parent sent it, and its full site an
// archive of exactly the listed files, each of its listed bytes.
void ExpectTheFilesFrom(const std::string& address, const ClientAnswer& answer,
                        const FakeSiteVersion& site, const FakeSiteParent& parent,
                        const std::string& relay, const std::string& scratch) {
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "1,47") << relay;
  // The body is the signed list of the committed version.
  EXPECT_THAT(answer.body, HasSubstr(site.files.back().first)) << relay;
  const std::string folder = answer.Header("x-vyd-http-local-addr");
  ASSERT_THAT(folder, StartsWith(address + "/qzmirror/qzsites/enterprisemirror_")) << relay;
  EXPECT_THAT(folder, HasSubstr("_47/")) << relay;
  const std::string path = folder.substr(address.size());
  for (const auto& [name, bytes] : site.files) {
    const ClientAnswer file = Get(PortOf(address), path + name);
    EXPECT_EQ(file.status, 200) << relay << " " << name;
    EXPECT_TRUE(file.body == bytes) << relay << " " << name << ": " << file.body.size() << " bytes";
  }
  EXPECT_EQ(Get(PortOf(address), path + "__sdirlist").body, parent.LastSignedList()) << relay;
  EXPECT_EQ(Get(PortOf(address), path + "__sdirlistc").body, parent.LastDirectory()) << relay;
  const ClientAnswer fullSite = Get(PortOf(address), path + "__fullsite");
  EXPECT_EQ(fullSite.status, 200) << relay;
  EXPECT_EQ(ArchiveFiles(fullSite.body, scratch + "/fullsite-" + relay), Summaries(site.files))
      << relay;
}

// The road of a site: a client asks the real VYDRelay B (on a state root seeded as `make run` seeds
// one, its port reserved by the test) for the development action site, which B's parent, a
// FakeSiteParent A, serves signed by the development site's signer, its full-site archive's last
// listed file grown by 64 MiB. The first question queues the gather (404, code 19); B gathers,
// verifies and commits version 47, answers the site, and serves every listed file byte for byte
// from the folder it names, and a full site of exactly those files. Then A stops, and a second
// relay C, whose gather parent is B and whose ExtractLimitMB is 1, gathers the site when its own
// client asks: every byte comes from B, C unpacks no more than the listed bytes and 1 MiB (its
// extraction would fail past that), and it answers and serves the same verified files.
TEST(SiteGatherRoadTest, AClientGetsOnlyTheVerifiedFilesOfASiteTheRelayGathered) {
  // The parent's scratch folder first: the state roots are made after it.
  std::unique_ptr<DevelopmentPKI> pki;
  FakeSiteParent parent([&pki](const std::string& document) {
    return SignedByForTest({{pki->signer, EVP_sha256()}}, {pki->registrar.certificate.Get()},
                           document);
  });
  const ScratchDirectory scratchB;
  // C's state root, made once B has its site (the relays end before the roots go).
  std::optional<ScratchDirectory> scratchC;
  const std::string addressB = SeedGatheringRelay(parent.GatherURL());
  pki = std::make_unique<DevelopmentPKI>(DevelopmentPKI::LoadOrCreate(scratchB.Path("development-pki")));

  FakeSiteVersion site;
  site.version = 47;
  site.files = {{"a.txt", "alpha 47\n"}, {"b.txt", std::string(5000, 'b')}};
  parent.ServeSite(site);
  parent.Serve("/site/__fullsite", GrownArchive(parent, site));

  std::vector<std::pair<std::string, std::string>> roots{{"B", scratchB.Path()}};
  std::optional<RelayProcess> relayB;
  std::optional<RelayProcess> relayC;
  OwnClientReceiver ownClientB;
  ASSERT_TRUE(StartListeningRelay(relayB, ownClientB)) << "B did not start listening\n"
                                              << Logs(roots);

  const ClientAnswer first = Get(PortOf(addressB), kQuestion);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.Header("x-vyd-gather-mirror-status"), "19");

  const ClientAnswer answerB = AskUntilTheSiteIsAnswered(addressB);
  ASSERT_EQ(answerB.status, 200) << answerB.head << "\n" << Logs(roots);
  ExpectTheFilesFrom(addressB, answerB, site, parent, "B", scratchB.Path("check"));

  // A stops: from now on only B has the site.
  parent.Server().Stop();
  const std::size_t askedOfA = parent.RequestedPaths().size();

  scratchC.emplace();
  roots.emplace_back("C", scratchC->Path());
  // C trusts the one development hierarchy that signed the site.
  std::filesystem::copy(scratchB.Path("development-pki"), scratchC->Path("development-pki"),
                        std::filesystem::copy_options::recursive);
  const std::string addressC =
      SeedGatheringRelay(addressB + "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather");
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                       "ExtractLimitMB", "1"));
  OwnClientReceiver ownClientC;
  ASSERT_TRUE(StartListeningRelay(relayC, ownClientC)) << "C did not start listening\n"
                                              << Logs(roots);
  const ClientAnswer firstC = Get(PortOf(addressC), kQuestion);
  EXPECT_EQ(firstC.status, 404);
  EXPECT_EQ(firstC.Header("x-vyd-gather-mirror-status"), "19");
  const ClientAnswer answerC = AskUntilTheSiteIsAnswered(addressC);
  ASSERT_EQ(answerC.status, 200) << answerC.head << "\n" << Logs(roots);
  ExpectTheFilesFrom(addressC, answerC, site, parent, "C", scratchC->Path("check"));
  EXPECT_EQ(parent.RequestedPaths().size(), askedOfA);
  if (HasFailure()) {
    ADD_FAILURE() << Logs(roots);
  }
}

// The site ID the relay gave the URL, read from its "qzemapfile.xml"; 0 before it has one.
std::uint32_t SiteIDOf(const std::string& root, const std::string& url) {
  const std::string map = ReadFile(root + "/server/Mirror Server/inbox/qzemapfile.xml");
  const std::size_t key = map.find(">" + url + "<");
  const std::size_t id = map.rfind("ID=\"", key);
  if (key == std::string::npos || id == std::string::npos) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::stoul(map.substr(id + 4)));
}

// GETs every path of the version folder in turn, round after round until stopped (one round at
// least), and keeps every answer that is not a 404 ("{status} {path}").
class VersionPathPoller {
 public:
  VersionPathPoller(std::uint16_t port, std::vector<std::string> paths)
      : port_(port), paths_(std::move(paths)), thread_([this] { Poll(); }) {}
  ~VersionPathPoller() { Stop(); }
  // Stops after the current round; answers the answers that were not 404.
  std::vector<std::string> Stop() {
    polling_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    return served_;
  }

 private:
  void Poll() {
    do {
      for (const std::string& path : paths_) {
        const int status = Get(port_, path).status;
        if (status != 404) {
          served_.push_back(std::to_string(status) + " " + path);
        }
      }
    } while (polling_);
  }

  std::uint16_t port_;
  std::vector<std::string> paths_;
  std::atomic<bool> polling_{true};
  std::vector<std::string> served_;
  std::thread thread_;
};

// Nothing of a version is served before all of it passed its check. B gathers a site whose 20 MB
// listed file comes with other bytes in the full site: while the gather runs and after it failed,
// every path of the version answers 404. Then B is killed while the next full site's transfer is
// under way, and started again: still every path answers 404 (the last run's work is removed at
// the start), and the next gather commits the whole version.
TEST(SiteGatherRoadTest, NothingOfAVersionIsServedBeforeItPassedItsCheck) {
  std::unique_ptr<DevelopmentPKI> pki;
  FakeSiteParent parent([&pki](const std::string& document) {
    return SignedByForTest({{pki->signer, EVP_sha256()}}, {pki->registrar.certificate.Get()},
                           document);
  });
  const ScratchDirectory scratch;
  const std::string address = SeedGatheringRelay(parent.GatherURL());
  // Debug lines too: the gather's end and the start's removal of what a run left are among them.
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Log", "Verbose", 1));
  pki = std::make_unique<DevelopmentPKI>(
      DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki")));
  const std::string logFile = scratch.Path("logfile.txt");
  const std::vector<std::pair<std::string, std::string>> roots{{"B", scratch.Path()}};

  constexpr std::size_t kLarge = 20 * 1024 * 1024;
  FakeSiteVersion site;
  site.version = 47;
  site.files = {{"a.txt", "alpha 47\n"}, {"large.bin", std::string(kLarge, 'l')}};
  parent.ServeSite(site);
  // Bare archives: their bytes on the wire are the files' own, not a few compressed kilobytes.
  const std::string good = parent.Archive(site.files, false);
  FakeSiteFiles wrongFiles = site.files;
  wrongFiles.back().second[kLarge / 2] = 'w';
  FakeReply wrong = FakeReply::Answer(200, "OK", parent.Archive(wrongFiles, false));
  wrong.trickleFrom = wrong.bytes.size() / 2;
  wrong.tricklePiece = 1024 * 1024;
  wrong.tricklePause = std::chrono::milliseconds(20);
  parent.Answer("/site/__fullsite", wrong);

  std::optional<RelayProcess> relay;
  OwnClientReceiver ownClient;
  ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << Logs(roots);
  EXPECT_EQ(Get(PortOf(address), kQuestion).status, 404);
  std::uint32_t siteID = 0;
  ASSERT_TRUE(
      WaitFor([&] { return (siteID = SiteIDOf(scratch.Path(), kDevelopmentGatherURL)) != 0; }));
  const std::string folder =
      "/qzmirror/qzsites/enterprisemirror_" + std::to_string(siteID) + "_47/";
  std::vector<std::string> paths;
  for (const char* name :
       {"a.txt", "large.bin", "__sdirlist", "__sdirlistc", "__fullsite", "__alldiffs", ""}) {
    paths.push_back(folder + name);
  }

  {
    VersionPathPoller poller(PortOf(address), paths);
    EXPECT_TRUE(WaitForFileToHold(logFile, "Unable to get site content")) << Logs(roots);
    EXPECT_THAT(poller.Stop(), ::testing::IsEmpty());
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(Get(PortOf(address), path).status, 404) << path;
  }

  // The next full site stalls in the middle of its body; the relay dies while it waits for more.
  FakeReply stalled = FakeReply::Answer(200, "OK", good);
  stalled.trickleFrom = good.size() / 2;
  stalled.tricklePiece = 1024;
  stalled.tricklePause = std::chrono::minutes(10);
  parent.Answer("/site/__fullsite", stalled);
  const std::string webRoot = scratch.Path("server/wwwrootvyd");
  const auto holdsAPartialArchive = [&] {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(webRoot, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      std::error_code sizeError;
      const std::uintmax_t size = it->file_size(sizeError);
      if (!sizeError && size >= good.size() / 4 && size < good.size()) {
        return true;
      }
    }
    return false;
  };
  EXPECT_EQ(Get(PortOf(address), kQuestion).status, 404);
  ASSERT_TRUE(WaitFor(holdsAPartialArchive)) << Logs(roots);
  relay->Signal(SIGKILL);
  relay->Finish();
  relay.reset();

  // Started again with the full site held back, so that the version cannot be complete yet.
  FakeReply held = FakeReply::Answer(200, "OK", good);
  held.held = true;
  parent.Answer("/site/__fullsite", held);
  const auto fullSiteRequests = [&parent] {
    const std::vector<std::string> requested = parent.RequestedPaths();
    return std::count(requested.begin(), requested.end(), "/site/__fullsite");
  };
  const auto before = fullSiteRequests();
  ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << Logs(roots);
  EXPECT_TRUE(WaitForFileToHold(logFile, "Removing leftover gather work folder: ")) << Logs(roots);
  for (const std::string& path : paths) {
    EXPECT_EQ(Get(PortOf(address), path).status, 404) << path;
  }
  EXPECT_EQ(Get(PortOf(address), kQuestion).status, 404);
  ASSERT_TRUE(WaitFor([&] { return fullSiteRequests() > before; })) << Logs(roots);
  for (const std::string& path : paths) {
    EXPECT_EQ(Get(PortOf(address), path).status, 404) << path;
  }
  parent.Server().ReleaseHeldReply();

  const ClientAnswer answer = AskUntilTheSiteIsAnswered(address);
  ASSERT_EQ(answer.status, 200) << answer.head << "\n" << Logs(roots);
  EXPECT_EQ(answer.Header("x-vyd-http-local-addr"), address + folder);
  ExpectTheFilesFrom(address, answer, site, parent, "B", scratch.Path("check"));
  EXPECT_TRUE(Get(PortOf(address), folder + "__fullsite").body == good);
  if (HasFailure()) {
    ADD_FAILURE() << Logs(roots);
  }
}

}  // namespace

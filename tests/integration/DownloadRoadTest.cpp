#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Downloads/EndlessReplies.h"
#include "tests/fakes/FileSizeLimit.h"
#include "Relay/Settings/SettingReads.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/integration/DownloadAnswers.h"
#include "tests/integration/RoadTestSupport.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ResidentSize.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using T = DownloadRequestTarget;


std::string Bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + i * 31 + i / 7);
  }
  return bytes;
}

// The real VYDRelay on a scratch root as `make run` seeds one, on a port the test reserved, whose
// parent ("Server1") is a fake that plays the parent's DownloadRequest answers and download
// mirror from the files the test gives it; the gather loop turns every 100 ms.
struct DownloadRoadTest : ::testing::Test {
  DownloadRoadTest() {
    StartOpenSSLForTest();
    port = SeedRelayRoot();
    // The administrator names the tests' own loopback servers, where the downloads' own URLs are.
    WriteFile(ChildFolder(MirrorConfigFolder(), "DownloadWhitelist.txt").Text().StdString(),
              "^http://127\\.0\\.0\\.1:[0-9]+/.*\n");
    EXPECT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control",
                                         "Server1", parent.URL("")));
    for (const char* delay : {"ActiveLoopDelayMilliseconds", "InactiveLoopDelayMilliseconds"}) {
      EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror", delay, "100"));
    }
    parent.SetResponder([this](const FakeRequest& request) { return Answer(request); });
  }
  ~DownloadRoadTest() override {
    if (relay) {
      relay->Signal(SIGTERM);
      relay->Finish();
    }
  }

  // The parent: "Available" for every target asked of it, its mirror's files by path, 404 else.
  std::optional<FakeReply> Answer(const FakeRequest& request) {
    return AnswerDownloads(request, mirror).value_or(FakeReply::Answer(404, "Not Found"));
  }
  void StartRelay() {
    if (!StartListeningRelay(relay, ownClient)) {
      ADD_FAILURE() << "the relay did not start listening";
    }
  }
  // One request from a client on 127.0.0.2 and its answer.
  ClientAnswer Ask(const std::string& request) {
    TestClient client(port);
    client.Send(request);
    return client.ReadAnswer();
  }
  ClientAnswer Get(const std::string& path, const std::string& extra = "") {
    return Ask("GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n");
  }
  // Asks until the answer has the status (two minutes at most).
  ClientAnswer GetUntil(const std::string& path, int status) {
    ClientAnswer answer;
    EXPECT_TRUE(WaitFor([&] {
      answer = Get(path);
      return answer.status == status;
    })) << path << " answered " << answer.status;
    return answer;
  }
  bool ParentGot(const std::string& requestLine, const std::string& field = "") {
    for (const FakeRequest& request : parent.Requests()) {
      if (request.RequestLine() == requestLine &&
          (field.empty() || request.head.find("\r\n" + field + "\r\n") != std::string::npos)) {
        return true;
      }
    }
    return false;
  }
  std::size_t ParentRequestIndex(const std::string& requestLine) {
    const std::vector<FakeRequest> requests = parent.Requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].RequestLine() == requestLine) {
        return i;
      }
    }
    return requests.size();
  }
  // A child's DownloadRequest POST of the targets.
  ClientAnswer PostTargets(const std::vector<T>& targets) {
    std::string body;
    StringReceiver receiver(body);
    WriteDownloadRequestTargets(targets, receiver);
    return Ask("POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The target's row once it has `status` (two minutes at most), else nothing.
  std::optional<DownloadStateRecord> WaitForStatus(const T& target, DownloadStateStatus status) {
    DownloadSettings options;
    std::optional<DownloadStateRecord> row;
    const bool reached = WaitFor([&] {
      row = DownloadState(options.GetDownloadStateDatabasePath()).GetState(target);
      return row.has_value() && row->status == status;
    });
    return reached ? row : std::nullopt;
  }
  OpenSSLHashValue SHA1Of(const std::string& bytes) {
    WriteFile(scratch.Path("probe"), bytes);
    return MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr).SHA1();
  }
  // Posts kMostDownloadRequestTargets dynamic targets of 1 GB at once from 127.3.0.2, each of
  // whose files comes only from its own URL at `source`; answers them.
  std::vector<T> PostFlood(const FakeParentServer& source) {
    std::vector<T> flood;
    for (std::size_t n = 0; n < kMostDownloadRequestTargets; ++n) {
      flood.push_back(T::Dynamic(0, SHA1Of("flood " + std::to_string(n)), 1'000'000'000,
                                 UText<UTF8>(source.URL("/slow/" + std::to_string(n)))));
    }
    std::string body;
    StringReceiver receiver(body);
    WriteDownloadRequestTargets(flood, receiver);
    TestClient flooder(port, "127.3.0.2");
    flooder.Send("POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(flooder.ReadAnswer().status, 200);
    return flood;
  }
  // How many of the targets' rows have the status now.
  static std::size_t CountWithStatus(const std::vector<T>& targets, DownloadStateStatus status) {
    DownloadState state(DownloadSettings().GetDownloadStateDatabasePath());
    return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [&](const T& t) {
      const std::optional<DownloadStateRecord> row = state.GetState(t);
      return row.has_value() && row->status == status;
    }));
  }

  const ScratchDirectory scratch;
  FakeParentServer parent;
  std::vector<std::pair<std::string, std::string>> mirror;  // set before the relay starts
  std::uint16_t port = 0;
  OwnClientReceiver ownClient;
  std::optional<RelayProcess> relay;
};

// A child posts a dynamic target: "InProcess"; the relay asks its parent, which has it, fetches it
// from the parent's mirror from byte 0, verifies and caches it; the child then gets it, whole and
// by range, and the row is COMPLETED.
TEST_F(DownloadRoadTest, ADynamicDownloadIsAskedFetchedCachedAndServed) {
  const std::string bytes = Bytes(3000, 'd');
  const OpenSSLHashValue sha1 = SHA1Of(bytes);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();
  mirror.emplace_back(path, bytes);
  StartRelay();
  const T target = T::Dynamic(0, sha1, bytes.size(), UText<UTF8>(parent.URL("/files/d.bin")));
  const ClientAnswer posted = PostTargets({target});
  EXPECT_EQ(posted.status, 200);
  EXPECT_THAT(posted.body, HasSubstr("status=InProcess"));

  const ClientAnswer served = GetUntil(path, 200);
  EXPECT_TRUE(served.body == bytes);
  EXPECT_TRUE(ParentGot("POST /DownloadRequest HTTP/1.1"));
  EXPECT_TRUE(ParentGot("GET " + path + " HTTP/1.1", "Range: bytes=0-"));
  EXPECT_LT(ParentRequestIndex("POST /DownloadRequest HTTP/1.1"),
            ParentRequestIndex("GET " + path + " HTTP/1.1"));
  const ClientAnswer range = Get(path, "Range: bytes=100-\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == bytes.substr(100));
  // The file is served once it is verified and in the cache; its row says so right after.
  EXPECT_TRUE(WaitForStatus(target, DownloadStateStatus::kCompleted).has_value());
}

// A child asks for an action's file before the relay knows the action: 404; the relay fetches the
// action's list from its parent, then the file; the action is then ready and its file served.
TEST_F(DownloadRoadTest, AnActionIsListedFetchedAndServed) {
  const std::string bytes = Bytes(5000, 'a');
  const OpenSSLHashValue sha1 = SHA1Of(bytes);
  mirror.emplace_back("/qzmirror/downloads/17/dl_17",
                      WriteDownloadRequestFile(
                          17, {T::Indexed(17, 1, UText<UTF8>(parent.URL("/files/a.bin")), sha1)})
                          .Text()
                          .StdString());
  mirror.emplace_back("/qzmirror/downloads/17/1", bytes);
  StartRelay();
  EXPECT_EQ(Get("/qzmirror/downloads/17/1").status, 404);
  EXPECT_EQ(GetUntil("/qzmirror/downloads/17/0", 200).body, "A");
  EXPECT_TRUE(Get("/qzmirror/downloads/17/1").body == bytes);
  const std::size_t list = ParentRequestIndex("GET /qzmirror/downloads/17/dl_17 HTTP/1.1");
  const std::size_t file = ParentRequestIndex("GET /qzmirror/downloads/17/1 HTTP/1.1");
  EXPECT_LT(list, file);
  EXPECT_LT(file, parent.Requests().size());
}

// A parent that answers the DownloadRequest without naming the target (a body "OK", which reads
// as an empty list) gives no word to wait for: the relay fetches it at once (its parent's mirror
// first, then its own URL), says so once with the parent's URL, and the child gets it within
// seconds, not after the retry interval.
TEST_F(DownloadRoadTest, AParentsAnswerWithoutTheTargetFetchesItAtOnce) {
  const std::string bytes = Bytes(4000, 'o');
  const OpenSSLHashValue sha1 = SHA1Of(bytes);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();
  parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.RequestLine() == "POST /DownloadRequest HTTP/1.1") {
      return FakeReply::Answer(200, "OK", "OK");
    }
    if (request.RequestLine() == "GET /files/o.bin HTTP/1.1") {
      return FakeReply::Answer(200, "OK", bytes);
    }
    return FakeReply::Answer(404, "Not Found");
  });
  StartRelay();
  const T target = T::Dynamic(0, sha1, bytes.size(), UText<UTF8>(parent.URL("/files/o.bin")));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(PostTargets({target}).status, 200);
  EXPECT_TRUE(WaitForStatus(target, DownloadStateStatus::kCompleted).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_TRUE(Get(path).body == bytes);
  EXPECT_TRUE(ParentGot("GET " + path + " HTTP/1.1"));
  relay->Signal(SIGTERM);
  relay->Finish();
  const std::string log = ReadFile(std::string(std::getenv("VYD_ROOT")) + "/logfile.txt");
  relay.reset();
  EXPECT_THAT(log, HasSubstr("named none of the 1 targets asked"));
  EXPECT_THAT(log, HasSubstr(parent.URL("/DownloadRequest")));
}

// A child relay asks a download for its client of its parent, a relay without a parent of its
// own: the parent fetches it from its origin at once, itself, and the child fetches it from the
// parent's mirror as soon as the parent has it (asking again while the parent says it is in
// process, as the parent knows the child as no child relay of its own and pings nothing to it).
// The origin is asked once, and the client has the file within seconds.
TEST_F(DownloadRoadTest, ADownloadAskedThroughATopRelayIsFetchedFromItsOriginOnceInSeconds) {
  EXPECT_TRUE(
      WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1", ""));
  const std::string bytes = Bytes(100000, 't');
  const OpenSSLHashValue sha1 = SHA1Of(bytes);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();
  FakeParentServer origin;
  origin.SetDefaultReply(FakeReply::Answer(200, "OK", bytes));
  StartRelay();
  ASSERT_TRUE(relay.has_value());
  const ScratchDirectory childRoot;
  std::uint16_t childPort = 0;
  std::optional<RelayProcess> child;
  {
    const ScopedEnvironment root("VYD_ROOT", childRoot.Path());
    childPort = SeedRelayRoot();
    EXPECT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control",
                                         "Server1", "http://127.0.0.1:" + std::to_string(port)));
    for (const char* delay : {"ActiveLoopDelayMilliseconds", "InactiveLoopDelayMilliseconds"}) {
      EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror", delay, "100"));
    }
    child.emplace(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
    ASSERT_TRUE(child->ReadOutputUntil("Listening on")) << child->Output();
  }
  const auto askChild = [childPort](const std::string& request) {
    TestClient client(childPort);
    client.Send(request);
    return client.ReadAnswer();
  };
  const T target = T::Dynamic(0, sha1, bytes.size(), UText<UTF8>(origin.URL("/files/t.bin")));
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequestTargets({target}, receiver);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(askChild("POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body)
                .status,
            200);
  ClientAnswer served;
  const bool got = WaitFor([&] {
    served = askChild("GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    return served.status == 200 || std::chrono::steady_clock::now() - asked > std::chrono::seconds(30);
  });
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("the child's client had the file after %.1f s\n",
              std::chrono::duration<double>(took).count());
  child->Signal(SIGTERM);
  child->Finish();
  EXPECT_TRUE(got && served.status == 200) << "answered " << served.status;
  EXPECT_TRUE(served.body == bytes);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(origin.Requests().size(), 1u);
}

// A client names indexed targets of an action the relay has no list of, without digest, whose URLs
// lead to this machine: its loopback by address, by name and in its IPv4-mapped form, and its own
// address. The relay, without a parent or a whitelist, dials none: each fails refused by the judge
// (not by a connection), the server on this machine is asked nothing, and nothing is served for
// them. Once the whitelist names the server, the refused download comes back at the next round and
// is served within seconds. (The link's metadata service and the IPv4-compatible and NAT64 forms,
// which a fault would dial through the machine's default route, are judged without a dial in
// MachineAddressesTest and ServiceDownloadManagerTest.)
TEST_F(DownloadRoadTest, AClientsIndexedTargetsReachNothingHereUntilTheWhitelistNamesThem) {
  EXPECT_TRUE(
      WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1", ""));
  const FileLocation whitelist = ChildFolder(MirrorConfigFolder(), "DownloadWhitelist.txt");
  std::filesystem::remove(whitelist.Text().StdString());
  FakeParentServer local;
  local.SetDefaultReply(FakeReply::Answer(200, "OK", "this machine's own page"));
  const std::string port = std::to_string(local.Port());
  std::vector<std::string> urls = {local.URL("/1"), "http://localhost:" + port + "/2",
                                   "http://[::ffff:127.0.0.1]:" + port + "/3"};
  for (const IPAddress& own : MachineAddresses()) {
    if (!own.IsIPv6() && !IsLoopbackOrUnspecified(own)) {
      urls.push_back("http://" + IPAddress::Format(own).Text().StdString() + ":" + port + "/4");
      break;
    }
  }
  std::vector<T> targets;
  for (std::uint32_t index = 1; index <= urls.size(); ++index) {
    targets.push_back(T::Indexed(8, index, UText<UTF8>(urls[index - 1])));
  }
  StartRelay();
  const ClientAnswer posted = PostTargets(targets);
  EXPECT_EQ(posted.status, 200);
  for (const T& target : targets) {
    SCOPED_TRACE(target.URL()->Text().StdString());
    const std::optional<DownloadStateRecord> row =
        WaitForStatus(target, DownloadStateStatus::kFailed);
    ASSERT_TRUE(row.has_value() && row->error.has_value());
    EXPECT_EQ(row->error->kind,
              static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure));
    EXPECT_EQ(Get("/qzmirror/downloads/8/" + std::to_string(*target.Index())).status, 404);
  }
  EXPECT_THAT(local.Requests(), ::testing::IsEmpty());

  WriteFile(whitelist.Text().StdString(), "http://127\\.0\\.0\\.1:" + port + "/.*\n");
  const auto written = std::chrono::steady_clock::now();
  EXPECT_EQ(GetUntil("/qzmirror/downloads/8/1", 200).body, "this machine's own page");
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(30));
  EXPECT_EQ(local.Requests().size(), 1u);
  EXPECT_EQ(Get("/qzmirror/downloads/8/2").status, 404);
}

// An older relay's downloads folder holds action 17 as files: its request file, the "0" that says
// index 1 is done and the digest it was stored under, with the 5 bytes in the cache. The relay
// imports it into its download state and deletes the folder, and keeps the cached bytes.
TEST_F(DownloadRoadTest, AnOlderDownloadsFolderIsImportedIntoTheDownloadState) {
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  DownloadSettings options;
  const std::string downloads = options.GetDownloadsFolder().Text().StdString();
  const std::string action = downloads + "/17";
  std::filesystem::create_directories(action);
  std::filesystem::create_directories(downloads + "/sha1");
  const T index1 = T::Indexed(17, 1, UText<UTF8>(parent.URL("/files/a.bin")));
  WriteFile(action + "/dl_17", WriteDownloadRequestFile(17, {index1}).Text().StdString());
  WriteFile(action + "/0", "");
  WriteFile(action + "/sha1_1_" + sha1, "");
  WriteFile(downloads + "/sha1/" + sha1, "12345");
  StartRelay();
  ASSERT_TRUE(relay.has_value());
  const bool imported =
      WaitForChangeUntil(downloads, [&] { return !std::filesystem::exists(action); });
  relay->Signal(SIGTERM);
  relay->Finish();
  const std::string output = relay->Output();
  relay.reset();
  ASSERT_TRUE(imported) << output;
  EXPECT_EQ(ReadFile(downloads + "/sha1/" + sha1), "12345");

  DownloadState state(options.GetDownloadStateDatabasePath());
  ASSERT_TRUE(state.GetState(index1).has_value());
  EXPECT_EQ(state.GetState(index1)->status, DownloadStateStatus::kCompleted);
  ASSERT_TRUE(state.GetIndexedHash(17, 1).has_value());
  EXPECT_EQ(state.GetIndexedHash(17, 1)->ToHexStdString(), sha1);
  EXPECT_EQ(state.GetIndexedSize(17, 1), std::optional<std::uint64_t>(5));
  ASSERT_TRUE(state.GetState(T::URLRequest(17)).has_value());
  EXPECT_EQ(state.GetState(T::URLRequest(17))->status, DownloadStateStatus::kCompleted);
}

// A child posts a dynamic target whose own URL is the relay's own operator command (a gather of a
// site it names). The parent's mirror does not have it, so the relay fetches that URL itself, from
// 127.0.0.1: a request the relay makes is never its operator's, so it is refused, nothing is
// queued and the gather report never names the site.
TEST_F(DownloadRoadTest, ATargetURLThatIsTheRelaysOwnOperatorCommandIsNotObeyed) {
  StartRelay();
  const std::string command = "http://127.0.0.1:" + std::to_string(port) +
                              "/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-gatherlatest"
                              "?url=http%3A%2F%2Fplanted.example%2Fsite";
  const OpenSSLHashValue sha1 = SHA1Of("not the answer");
  const T target = T::Dynamic(0, sha1, 14, UText<UTF8>(command));
  EXPECT_EQ(PostTargets({target}).status, 200);
  const std::optional<DownloadStateRecord> row =
      WaitForStatus(target, DownloadStateStatus::kFailed);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(ParentGot("GET /qzmirror/downloads/sha1/" + sha1.ToHexStdString() + " HTTP/1.1"));
  ASSERT_TRUE(row->error.has_value());
  // The last attempt, at the target's own URL, was refused.
  EXPECT_THAT(row->error->message.Text().StdString(), HasSubstr("403"));
  // The report has no length: it ends when the relay closes the connection.
  TestClient client(port);
  client.Send("GET /cgi-bin/qzenterprise/VYDGatherMirrorNew.exe HTTP/1.1\r\nHost: relay\r\n\r\n");
  const std::string report = client.ReadToEnd();
  EXPECT_THAT(report, HasSubstr("Gather Status Report"));
  EXPECT_THAT(report, Not(HasSubstr("planted.example")));
}

// A child posts a dynamic download of 300,000 bytes whose sources never end their bodies: the
// parent's mirror (close-delimited) and the download's own URL (chunked). Each attempt stops at
// the download's size, the download fails for that reason and ActiveDownloads keeps nothing. The
// relay may write no file past 64 MiB, so one that wrote on fails with a file error instead.
TEST_F(DownloadRoadTest, EndlessBodiesStopAtTheDownloadsSize) {
  const OpenSSLHashValue sha1 = SHA1Of("never sent");
  const std::string mirrorPath = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();
  parent.SetResponder([this, mirrorPath](const FakeRequest& request) {
    if (request.RequestLine() == "GET " + mirrorPath + " HTTP/1.1") {
      return std::optional<FakeReply>(EndlessReply("HTTP/1.1 200 OK\r\n", false));
    }
    return Answer(request);
  });
  FakeParentServer source;
  source.SetDefaultReply(EndlessReply("HTTP/1.1 200 OK\r\n", true));
  {
    const FileSizeLimit limit(64 << 20);
    StartRelay();
  }
  const T target = T::Dynamic(0, sha1, 300000, UText<UTF8>(source.URL("/endless")));
  EXPECT_EQ(PostTargets({target}).status, 200);
  const std::optional<DownloadStateRecord> row =
      WaitForStatus(target, DownloadStateStatus::kFailed);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(ParentGot("GET " + mirrorPath + " HTTP/1.1"));
  EXPECT_THAT(source.Requests(), Not(::testing::IsEmpty()));
  ASSERT_TRUE(row->error.has_value());
  EXPECT_EQ(row->error->message.Text().StdString(),
            "Received more than 300000 bytes from server");
  EXPECT_TRUE(
      std::filesystem::is_empty(DownloadSettings().GetActiveDownloadsFolder().Text().StdString()));
}

// The threads of the process `pid` now.
std::size_t ThreadCount(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code failed;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator task(tasks, failed), end; !failed && task != end;
       task.increment(failed)) {
    ++count;
  }
  return count;
}

// One address posts 1,000 dynamic targets that the parent says it has but whose files come only
// from their own URLs, each trickling 2 KB/s (above the least rate) without end; the relay may run
// 8 download jobs at once. It keeps at most 8 transfers, its threads within 8 and a constant, its
// resident size within 48 MiB of what it was, and a child of another network, whose download the
// parent's mirror has, gets it meanwhile: the flood's jobs give it one of theirs. Without the
// bound, every one of the 1,000 transfers ran at once on a thread of its own.
TEST_F(DownloadRoadTest, TricklingTargetsStayWithinTheJobsBoundBesideAnHonestDownload) {
  constexpr std::size_t kJobs = 8;
  constexpr std::size_t kTargets = kMostDownloadRequestTargets;
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download", "MaxDownloadJobs",
                                       std::to_string(kJobs)));
  FakeParentServer source;
  source.SetDefaultReply(FakeReply::Trickle(200, 2048, std::chrono::milliseconds(1000)));
  const std::string bytes = Bytes(100000, 'h');
  const OpenSSLHashValue sha1 = SHA1Of(bytes);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();
  mirror.emplace_back(path, bytes);
  StartRelay();
  ASSERT_TRUE(relay.has_value());
  const int pid = relay->ProcessId();
  const std::size_t threadsBefore = ThreadCount(pid);
  const std::uint64_t residentBefore = StatusBytes("VmRSS", pid);

  ASSERT_EQ(PostFlood(source).size(), kTargets);
  ASSERT_TRUE(WaitFor([&] { return source.ConnectionCount() >= static_cast<int>(kJobs); }))
      << "the flood's transfers never began";

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> mostThreads{0};
  std::atomic<std::uint64_t> mostResident{0};
  std::thread sampler([&] {
    while (sampling) {
      mostThreads = std::max<std::size_t>(mostThreads, ThreadCount(pid));
      mostResident = std::max<std::uint64_t>(mostResident, StatusBytes("VmRSS", pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto asked = std::chrono::steady_clock::now();
  const T honest = T::Dynamic(0, sha1, bytes.size(), UText<UTF8>(parent.URL("/files/h.bin")));
  EXPECT_EQ(PostTargets({honest}).status, 200);
  const ClientAnswer served = GetUntil(path, 200);
  const auto took = std::chrono::steady_clock::now() - asked;
  // The flood's transfers go on a little longer, as they were.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sampling = false;
  sampler.join();

  EXPECT_TRUE(served.body == bytes);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_LE(mostThreads.load(), threadsBefore + kJobs + 32);
  // The relay is built as this test is: under a sanitizer its size is not its own.
  if (kResidentSizeIsOurs) {
    EXPECT_LT(mostResident.load(), residentBefore + (48u << 20));
  }
  // The flood's transfers: one at a time per job, a few taken back and begun again.
  EXPECT_LE(source.ConnectionCount(), static_cast<int>(4 * kJobs));
}

// A stop while 32 jobs trickle and 968 targets wait ends within seconds (a service manager kills a
// service that takes 90 s to stop): the waiting targets' rows are written in one go, not one
// durable write each. Every row of the flood is left SUSPENDED, the transfers the stop cut
// however it cut them, and the next start resumes every one.
TEST_F(DownloadRoadTest, AStopWithAThousandTargetsWaitingEndsWithinSeconds) {
  constexpr std::size_t kJobs = 32;
  EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download", "MaxDownloadJobs",
                                       std::to_string(kJobs)));
  FakeParentServer source;
  source.SetDefaultReply(FakeReply::Trickle(200, 2048, std::chrono::milliseconds(1000)));
  StartRelay();
  ASSERT_TRUE(relay.has_value());
  const std::vector<T> flood = PostFlood(source);
  ASSERT_TRUE(WaitFor([&] {
    return source.ConnectionCount() >= static_cast<int>(kJobs) &&
           CountWithStatus(flood, DownloadStateStatus::kQueued) >= flood.size() - kJobs;
  })) << "the flood never filled the jobs and the queue";

  const auto asked = std::chrono::steady_clock::now();
  relay->Signal(SIGTERM);
  relay->Finish();
  const auto took = std::chrono::steady_clock::now() - asked;
  relay.reset();
  std::printf("the stop took %.2f s\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(CountWithStatus(flood, DownloadStateStatus::kSuspended), flood.size());

  StartRelay();
  EXPECT_TRUE(WaitFor([&] {
    return CountWithStatus(flood, DownloadStateStatus::kQueued) +
               CountWithStatus(flood, DownloadStateStatus::kDownloading) ==
           flood.size();
  })) << "the next start left rows behind";
}

}  // namespace

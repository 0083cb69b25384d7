// The road of a report through the real VYDRelay to a fake parent on the loopback: posted reports
// reach the parent once and leave nothing behind, also across a killed relay and a full volume; a
// parent's fast question and an uploaded file pass; bodies beyond their limits are refused from
// their head.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Notification/RelayNotificationJSON.h"
#include "tests/fakes/Relay/BatchReports.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/integration/RoadTestSupport.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SourceAddress/PreloadEnvironment.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One request on a new connection from `from` ("Connection: close"), and the whole answer. A
// report is answered once it is on disk, which a loaded machine can delay past the client's usual
// 10 s read bound; an answer cut short by that bound would read as no answer while the report was
// kept, so the wait here is generous and a missing answer fails the test by name.
std::string Exchange(std::uint16_t port, const std::string& request,
                     const char* from = "127.0.0.2") {
  TestClient client(port, from);
  const timeval generous{120, 0};
  ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous);
  client.Send(request);
  std::string answer = client.ReadToEnd();
  EXPECT_FALSE(answer.empty()) << "no answer within 120 s to " << request.substr(0, request.find('\r'));
  return answer;
}

// Exchange for clients of a relay that may be killed at any moment: "" when the connection fails.
std::string TryExchange(std::uint16_t port, const std::string& request,
                        const char* from = "127.0.0.2") {
  try {
    TestClient client(port, from);
    if (::send(client.Socket(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::string();
    }
    return client.ReadToEnd();
  } catch (const std::exception&) {
    return std::string();
  }
}

// The head of a POST that declares a body of `declared` bytes.
std::string PostHead(const std::string& target, std::uint64_t declared,
                     const std::string& contentType = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" +
         (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
         "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
}

constexpr char kFastType[] = "application/x-tarvok-itclient-query";

std::string Post(const std::string& target, const std::string& body) {
  return PostHead(target, body.size()) + body;
}

// The answer to a request whose client, after the head, streams body bytes for as long as the
// relay reads them and no answer came, up to `most` bytes; then it reads the answer.
ClientAnswer AnswerWhileStreaming(std::uint16_t port, const std::string& head, std::uint64_t most) {
  TestClient client(port);
  client.Send(head);
  const std::string block(64 << 10, 'b');
  for (std::uint64_t sent = 0; sent < most;) {
    pollfd ready{client.Socket(), POLLIN | POLLOUT, 0};
    if (::poll(&ready, 1, 10'000) != 1 || (ready.revents & POLLOUT) == 0 ||
        (ready.revents & POLLIN) != 0) {
      break;  // an answer, the end, or a relay that reads nothing more
    }
    const ssize_t written =
        ::send(client.Socket(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written <= 0) {
      break;
    }
    sent += static_cast<std::uint64_t>(written);
  }
  return client.ReadAnswer();
}

// A figure of the process's /proc status ("VmRSS", "VmHWM"), in bytes.
std::uint64_t ProcessMemory(pid_t process, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  ADD_FAILURE() << "no " << field << " for process " << process;
  return 0;
}

// A tmpfs of `size` mounted on the folder while it lives (needs root); unmounted lazily, so a
// relay that still holds a file there does not keep it.
class SmallVolume {
 public:
  SmallVolume(const std::string& folder, const std::string& size) : folder_(folder) {
    std::filesystem::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallVolume() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool IsMounted() const { return mounted_; }
  std::string Error() const { return std::strerror(error_); }
  std::uint64_t AvailableBytes() const {
    struct statvfs volume {};
    return ::statvfs(folder_.c_str(), &volume) == 0
               ? static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize
               : 0;
  }
  // Takes every byte left with one file, and answers its path. The file lies in a folder of its
  // own: the relay forwards every file of the volume's top folder as a report.
  std::string Fill() const {
    std::filesystem::create_directories(folder_ + "/Filler");
    const std::string filler = folder_ + "/Filler/filler";
    const HandleHolder file(
        ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      while (::write(file.Get(), block.data(), size) > 0) {
      }
    }
    return filler;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

// The real VYDRelay on a scratch root as `make run` seeds one, on a port the test reserved, with a
// fake parent that takes every batch, and report cycles of a second.
struct ReportRoadTest : ::testing::Test {
  ReportRoadTest() {
    port = SeedRelayRoot();
    Set("PostResults", "ParentRelayURL", parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
    Set("PostResults", "ResultTimeLimit", "1");
    Set("Notify", "AllowedSenders", "127.0.0.0/29");
    parent.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"}));
  }
  static void Set(const char* module, const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", module, variable, value));
  }
  // Starts the relay and waits until it listens (its own client is told to register).
  void StartRelay() {
    if (!StartListeningRelay(relay, ownClient)) {
      ADD_FAILURE() << "the relay did not start listening";
    }
  }
  // Every report the parent got so far, with how often.
  std::map<std::string, int> ReportsAtParent() {
    std::map<std::string, int> counts;
    for (const FakeRequest& request : parent.Requests()) {
      for (const std::string& report : ReportsInBatch(request.body)) {
        ++counts[report];
      }
    }
    return counts;
  }
  std::string Buffer(const std::string& relative = "") const {
    return scratch.Path("server/ZolverData/BufferDir") + (relative.empty() ? "" : "/" + relative);
  }
  // No report waits in the three directories, and no record of forwarded files is left.
  bool IsDrained() const {
    return FilesIn(Buffer()).empty() && FilesIn(Buffer("ForwardingBufferDir")).empty() &&
           FilesIn(Buffer("TemporaryDir")).empty() && FilesIn(Buffer("ForwardedDir")).empty();
  }

  const ScratchDirectory scratch;
  FakeParentServer parent;
  std::uint16_t port = 0;
  OwnClientReceiver ownClient;
  std::optional<RelayProcess> relay;
};

// 100 reports from 10 clients are each answered 200 and reach the parent exactly once; the
// directories are empty afterwards.
TEST_F(ReportRoadTest, PostedReportsReachTheParentOnceAndLeaveNothingBehind) {
  StartRelay();
  constexpr int kClients = 10;
  constexpr int kReportsEach = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kReportsEach; ++r) {
        const std::string answer = Exchange(
            port, Post("/cgi-bin/qzenterprise/PostResults.exe",
                       "report " + std::to_string(c) + "-" + std::to_string(r)));
        if (answer.starts_with("HTTP/1.1 200 ")) {
          ++answered;
        }
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(answered, kClients * kReportsEach);
  std::map<std::string, int> received;
  EXPECT_TRUE(WaitFor([&] {
    received = ReportsAtParent();
    return received.size() == static_cast<std::size_t>(kClients * kReportsEach);
  })) << received.size();
  for (int c = 0; c < kClients; ++c) {
    for (int r = 0; r < kReportsEach; ++r) {
      const std::string report = "report " + std::to_string(c) + "-" + std::to_string(r);
      EXPECT_EQ(received[report], 1) << report;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return IsDrained(); }));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// A parent whose answers a test sets while the relay posts: it refuses (`refusal`) each batch
// holding a report named in `refused`, or, with `above`, every body longer than that, and takes the
// rest, counting each report it took. Shared with the server's thread, which outlives the test's
// locals.
struct ScriptedParent {
  std::mutex lock;
  FakeReply refusal = FakeReply::Answer(400, "Bad Request");
  std::set<std::string> refused;
  std::uint64_t above = 0;
  std::map<std::string, int> taken;

  static std::shared_ptr<ScriptedParent> On(FakeParentServer& parent) {
    auto state = std::make_shared<ScriptedParent>();
    parent.SetResponder([state](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::vector<std::string> reports = ReportsInBatch(request.body);
      const std::lock_guard<std::mutex> hold(state->lock);
      for (const std::string& report : reports) {
        if (state->refused.contains(report) ||
            (state->above != 0 && request.body.size() > state->above)) {
          return state->refusal;
        }
      }
      for (const std::string& report : reports) {
        ++state->taken[report];
      }
      return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
    });
    return state;
  }
  std::map<std::string, int> Taken() {
    const std::lock_guard<std::mutex> hold(lock);
    return taken;
  }
};

// How many lines of the text hold `text`.
std::size_t Count(const std::string& said, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// The names of the debug directory's files set aside under a report's name ("http<status>-...").
std::vector<std::string> SetAsideReports(const std::string& debug, int status) {
  std::vector<std::string> names;
  for (const auto& [name, content] : FilesIn(debug)) {
    if (name.starts_with("http" + std::to_string(status) + "-") && name.size() >= 24) {
      names.push_back(name);
    }
  }
  return names;
}

// A parent that refuses every batch holding one marked report and takes the rest, while clients
// post, the relay's own machine (127.0.0.1) among them: every other report reaches it once, each
// answered 200, those from 127.0.0.1 too (no parent-failure flag); the marked one is set aside
// alone, said once, and nothing says that the road is at fault. Once the parent takes it, it
// reaches the parent within the resend spacing (the give-up interval, 12 s here), without a
// restart.
TEST_F(ReportRoadTest, AReportTheParentRefusesGoesAsideAloneWhileTheOthersGoOn) {
  Set("PostResults", "PostTimeoutSeconds", "2");
  const std::shared_ptr<ScriptedParent> scripted = ScriptedParent::On(parent);
  scripted->refused.insert("marked");
  StartRelay();
  std::map<std::string, int> answered;
  int refusedLocal = 0;
  const auto post = [&](const std::string& report, const char* from) {
    const std::string answer =
        Exchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report), from);
    if (answer.starts_with("HTTP/1.1 200 ")) {
      answered[report] = 1;
    } else {
      ++refusedLocal;
      ADD_FAILURE() << report << " from " << from << ": " << answer.substr(0, answer.find('\r'));
    }
  };
  for (int round = 0; round < 24; ++round) {
    post("report 127.0.0.2 " + std::to_string(round), "127.0.0.2");
    post("report 127.0.0.1 " + std::to_string(round), "127.0.0.1");
    if (round == 4) {
      post("marked", "127.0.0.2");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(refusedLocal, 0);
  answered.erase("marked");
  EXPECT_TRUE(WaitFor([&] { return scripted->Taken() == answered; }))
      << testing::PrintToString(scripted->Taken());
  EXPECT_TRUE(WaitFor([&] { return SetAsideReports(Buffer("Debug"), 400).size() == 1; }));
  // Said with its spell's count at the pass that posts it again, the resend spacing on.
  EXPECT_TRUE(WaitFor([&] {
    return Count(ReadFile(scratch.Path("logfile.txt")), "PostResultsForwarder: set aside ") != 0;
  }));
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_EQ(Count(log, "PostResultsForwarder: set aside 1 report of 127.0.0.0/24, the first "), 1u)
      << log;
  EXPECT_EQ(Count(log,
                  ": the parent refused each alone (Unexpected HTTP response: 400 Bad Request) "
                  "while it took others; they are posted again every 12 s"),
            1u);
  EXPECT_EQ(Count(log, "takes none"), 0u) << log;

  {
    const std::lock_guard<std::mutex> hold(scripted->lock);
    scripted->refused.clear();
  }
  const auto mended = std::chrono::steady_clock::now();
  for (int round = 0; round < 120 && scripted->Taken()["marked"] == 0; ++round) {
    post("after " + std::to_string(round), "127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(scripted->Taken()["marked"], 1);
  EXPECT_LT(std::chrono::steady_clock::now() - mended, std::chrono::seconds(30));
  EXPECT_TRUE(WaitFor([&] { return SetAsideReports(Buffer("Debug"), 400).empty(); }));
  for (const auto& [report, times] : scripted->Taken()) {
    EXPECT_EQ(times, 1) << report;
  }
}

// Fast results answered 200 that the parent has not taken when the relay is stopped (SIGTERM, a
// parent answering 404 to them meanwhile) are kept, said at the stop, and reach the mended parent
// after the next start, each once, while reports went on throughout.
TEST_F(ReportRoadTest, FastResultsWaitingAtACleanStopReachTheParentAfterTheNextStartEachOnce) {
  struct Fast {
    std::mutex lock;
    bool refusing = true;
    std::map<std::string, int> taken;
  };
  const auto fast = std::make_shared<Fast>();
  parent.SetResponder([fast](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(fast->lock);
    if (request.Field("Content-type") == std::optional<std::string>(kFastType)) {
      if (fast->refusing) {
        return FakeReply::Answer(404, "Not Found");
      }
      for (const std::string& result : ReportsInBatch(request.body)) {
        ++fast->taken[result];
      }
    }
    return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
  });
  StartRelay();
  std::map<std::string, int> posted;
  for (int i = 0; i < 5; ++i) {
    const std::string result = "fast result " + std::to_string(i);
    const std::string answer = Exchange(
        port, PostHead("/cgi-bin/qzenterprise/PostResults.exe", result.size(), kFastType) + result);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, answer.find('\r'));
    posted[result] = 1;
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
  EXPECT_EQ(Count(ReadFile(scratch.Path("logfile.txt")),
                  "Fast results queue: kept 5 fast results the parent had not taken in "),
            1u);
  {
    const std::lock_guard<std::mutex> hold(fast->lock);
    EXPECT_TRUE(fast->taken.empty());
    fast->refusing = false;
  }
  StartRelay();
  EXPECT_TRUE(WaitFor([&] {
    const std::lock_guard<std::mutex> hold(fast->lock);
    return fast->taken == posted;
  }));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
  const std::lock_guard<std::mutex> hold(fast->lock);
  EXPECT_EQ(fast->taken, posted) << "each once";
}

// Bytes that do not compress: a parent's body limit meets them as they are.
std::string Incompressible(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(bytes, '\0');
  for (char& c : text) {
    c = static_cast<char>(random());
  }
  text[0] = 'r';  // a plain report, whatever follows
  return text;
}

// A parent whose body limit is 8,000 bytes (413 above it), the relay's report cycles packing more:
// every report below the limit reaches it once; the one above it is set aside alone, with a line
// naming both limits; nothing says that the road is at fault.
TEST_F(ReportRoadTest, AParentRefusingBodiesAboveNBytesGetsEveryReportBelowN) {
  Set("PostResults", "PostTimeoutSeconds", "2");  // the resend spacing: 12 s
  const std::shared_ptr<ScriptedParent> scripted = ScriptedParent::On(parent);
  scripted->refusal = FakeReply::Answer(413, "Payload Too Large");
  scripted->above = 8000;
  StartRelay();
  std::map<std::string, int> answered;
  for (unsigned i = 1; i <= 60; ++i) {
    const std::string report = Incompressible(i == 30 ? 9000 : 1000, i);
    const std::string answer = Exchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, answer.find('\r'));
    if (i != 30) {
      answered[report] = 1;
    }
    if (i % 10 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  }
  EXPECT_TRUE(WaitFor([&] { return scripted->Taken() == answered; }))
      << scripted->Taken().size() << " of " << answered.size();
  EXPECT_TRUE(WaitFor([&] { return SetAsideReports(Buffer("Debug"), 413).size() == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    return Count(ReadFile(scratch.Path("logfile.txt")), "PostResultsForwarder: set aside ") != 0;
  }));
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_EQ(Count(log,
                  ": the parent refused each alone (Unexpected HTTP response: 413 Payload Too "
                  "Large): the first, of "),
            1u)
      << log;
  EXPECT_EQ(Count(log, " bytes, is above the parent's body limit, which lies below the "), 1u);
  EXPECT_EQ(Count(log, "raise the parent's _VYDRelay_HTTPServer_BodySizeLimit"), 1u);
  EXPECT_EQ(Count(log, "takes none"), 0u);
  // The forwarder's line is the one line: the requester says nothing of a refusal it judges.
  EXPECT_EQ(Count(log, "the parent answered 413"), 0u) << log;
}

// One failure, one line: a parent where nothing listens is named once by the parent requester
// ("Exchange with the parent relay at {url} failed: HTTP Error 7: ... (setting
// _VYDRelay_PostResults_ParentRelayURL)") however often the forwarder tries it, and the forwarder
// adds no line of its own for it.
TEST_F(ReportRoadTest, AnUnreachableParentIsSaidOnce) {
  const ReservedPort nothingListens;
  const std::string url = "http://127.0.0.1:" + std::to_string(nothingListens.Port()) +
                          "/cgi-bin/qzenterprise/PostResults.exe";
  Set("PostResults", "ParentRelayURL", url);
  StartRelay();
  EXPECT_TRUE(
      Exchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", "kept")).starts_with("HTTP/1.1 200"));
  // The first attempt and at least one retry (2 s after it at the least).
  const std::string exchange = "Exchange with the parent relay at " + url + " failed: ";
  EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(scratch.Path("logfile.txt")), exchange) == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_EQ(Count(log, exchange), 1u) << log;
  EXPECT_EQ(Count(log, "(setting _VYDRelay_PostResults_ParentRelayURL)"), 1u) << log;
  EXPECT_EQ(Count(log, "PostResultsForwarder (CURL Error"), 0u) << log;
  EXPECT_EQ(Count(log, "PostResultsForwarder"), 0u) << log;
}

// A fast question in the parent's news is served from "retrieve-query-content".
TEST_F(ReportRoadTest, AFastQuestionFromTheParentIsServed) {
  StartRelay();
  RelayNotification news;
  FastQuery question;
  question.queryId = 12;
  question.queryBody = CopiedUString<UTF8>("q: names of computers");
  question.targetIds.emplace();
  news.queries.insert(question);
  EXPECT_THAT(Exchange(port, Post("/notify", RelayNotificationJSONText(news).Text().StdString())),
              StartsWith("HTTP/1.1 200 "));
  std::string answer;
  EXPECT_TRUE(WaitFor([&] {
    answer = Exchange(port,
                      "GET /retrieve-query-content?query-id=12 HTTP/1.1\r\nHost: relay\r\n"
                      "Connection: close\r\n\r\n");
    return answer.starts_with("HTTP/1.1 200 ");
  })) << answer;
  EXPECT_THAT(answer, HasSubstr("\r\nx-tarvok-itclient-status: 1\r\n"));
  EXPECT_TRUE(answer.ends_with("\r\n\r\nq: names of computers")) << answer;
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// A complete upload posted to "PostFile.exe" goes on to the parent that ParentRelayHost names, in
// the chunk protocol, and leaves the relay's upload folder once the parent holds all of it.
TEST_F(ReportRoadTest, AnUploadedFileReachesTheParent) {
  Set("UploadManager", "ParentRelayHost", parent.URL(""));
  // The parent takes every chunk: it answers the end of the range it was sent.
  parent.SetResponder([](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::string line = request.RequestLine();
    if (line.find("/cgi-bin/qzenterprise/postfile.exe?") == std::string::npos) {
      return std::nullopt;
    }
    const std::size_t first = line.find(',', line.find("&range=")) + 1;
    const std::size_t end = std::stoull(line.substr(first)) + 1;
    return FakeReply::Answer(200, "OK", "",
                             {"x-vyd-upload-result: Success=" + std::to_string(end) + ",0,0"});
  });
  StartRelay();
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";  // of "abc"
  EXPECT_THAT(Exchange(port, Post("/cgi-bin/qzenterprise/PostFile.exe?sha1=" + sha1 +
                                      "&range=0,2,3",
                                  "abc")),
              HasSubstr("\r\nx-vyd-upload-result: Success=3,0,0\r\n"));
  const std::string uploads = MachineStateRoot().Text().StdString() +
                              "/Program Files/Tarvok Enterprise/VYD Server/UploadManagerData/"
                              "BufferDir/sha1";
  EXPECT_TRUE(WaitFor([&] {
    for (const FakeRequest& request : parent.Requests()) {
      if (request.RequestLine() == "POST /cgi-bin/qzenterprise/postfile.exe?sha1=" + sha1 +
                                       "&range=0,2,3 HTTP/1.1" &&
          request.body == "abc") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(WaitFor([&] { return FilesIn(uploads).empty(); }));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// While 20 clients post unique 1 KB reports, the relay is killed (SIGKILL) at a random moment three
// times and started again on the same root. Every report answered 200 reaches the parent; a
// report reaches it twice only when the batch that first brought it was the last the parent got
// before a kill (taken, but its answer may not have reached the relay), and never more often.
TEST_F(ReportRoadTest, AKilledRelayLosesNoAnsweredReport) {
  constexpr int kClients = 20;
  constexpr int kKills = 3;
  constexpr std::size_t kBatchBytes = 65536;
  constexpr std::size_t kReportBytes = 1024;
  Set("PostResults", "ResultSizeLimit", std::to_string(kBatchBytes));
  StartRelay();
  std::mutex lock;
  std::vector<std::string> answered;
  std::atomic<bool> posting{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; posting; ++n) {
        std::string report = "report " + std::to_string(c) + "-" + std::to_string(n) + " ";
        report.resize(kReportBytes, 'x');
        const std::string answer =
            TryExchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report));
        if (answer.starts_with("HTTP/1.1 200 ")) {
          const std::lock_guard<std::mutex> hold(lock);
          answered.push_back(report);
        } else if (answer.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the relay is down
        }
      }
    });
  }
  std::mt19937 random(std::random_device{}());
  std::set<std::size_t> lastBeforeKill;  // the parent's requests that a kill may have cut short
  for (int kill = 0; kill < kKills; ++kill) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(random)));
    relay->Signal(SIGKILL);
    relay->Finish();
    relay.reset();
    if (const std::size_t got = parent.Requests().size(); got != 0) {
      lastBeforeKill.insert(got - 1);
    }
    StartRelay();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  posting = false;
  for (std::thread& client : clients) {
    client.join();
  }
  ASSERT_FALSE(answered.empty());
  EXPECT_TRUE(WaitFor([&] { return IsDrained(); }));
  const std::map<std::string, int> received = ReportsAtParent();
  std::size_t missing = 0;
  for (const std::string& report : answered) {
    missing += received.count(report) == 0 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered";
  std::map<std::string, std::size_t> firstArrival;
  const std::vector<FakeRequest> requests = parent.Requests();
  for (std::size_t index = 0; index < requests.size(); ++index) {
    for (const std::string& report : ReportsInBatch(requests[index].body)) {
      firstArrival.emplace(report, index);
    }
  }
  for (const auto& [report, count] : received) {
    if (count > 1) {
      EXPECT_EQ(count, 2) << report.substr(0, report.find(' ', 7));
      EXPECT_EQ(lastBeforeKill.count(firstArrival[report]), 1u)
          << report.substr(0, report.find(' ', 7)) << " repeated from batch "
          << firstArrival[report];
    }
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// The relay is killed (the test library's fault, preloaded) at a file deletion between the steps
// of forwarding, and started again: inside the deletion of the reports packed into a container
// that is committed, and after the parent took a batch, before and while its files are deleted.
// Every report answered 200 reaches the parent exactly once.
TEST_F(ReportRoadTest, AReportIsForwardedOnceWhenTheRelayIsKilledBetweenItsSteps) {
  struct Case {
    const char* name;
    const char* folder;  // of the buffer, whose Nth deletion kills
    int deletion;
  };
  const Case cases[] = {
      {"InsideTheDeletionOfPackedReports", "", 2},
      {"AfterTheParentTookABatch", "ForwardingBufferDir", 1},
      {"InsideTheDeletionOfATakenBatch", "ForwardingBufferDir", 2},
  };
  // Containers of about four reports, and batches of several containers.
  Set("PostResults", "ResultSizeLimit", "4096");
  const std::string trigger = scratch.Path("kill-trigger");
  std::vector<std::string> preload{std::string("LD_PRELOAD=") + KILL_AT_DELETION_PRELOAD};
  if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
    preload.push_back(std::string("ASAN_OPTIONS=") + sanitizer);
  }
  AllowPreloadUnderSanitizer(preload);
  const ScopedEnvironment preloaded("LD_PRELOAD", preload[0].substr(preload[0].find('=') + 1));
  const ScopedEnvironment sanitizer("ASAN_OPTIONS", preload[1].substr(preload[1].find('=') + 1));
  const ScopedEnvironment triggered("VYD_TEST_KILL_TRIGGER", trigger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(trigger) << Buffer(c.folder) << "\n" << c.deletion << "\n";
    StartRelay();
    constexpr int kReports = 24;
    std::vector<std::string> answered(kReports);
    std::vector<std::thread> clients;
    for (int n = 0; n < kReports; ++n) {
      clients.emplace_back([&, n] {
        std::string report = std::string(c.name) + " " + std::to_string(n) + " ";
        report.resize(1000, 'x');
        if (TryExchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report))
                .starts_with("HTTP/1.1 200 ")) {
          answered[n] = report;
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    const bool fired = WaitFor([&] { return std::filesystem::exists(trigger + ".fired"); });
    EXPECT_TRUE(fired) << "the relay was not killed at the deletion";
    if (!fired) {
      relay->Signal(SIGKILL);
    }
    EXPECT_EQ(relay->Finish(), 128 + SIGKILL);
    relay.reset();
    StartRelay();  // the trigger is spent: this one runs whole
    std::map<std::string, int> received;
    const auto ours = [&] {
      received.clear();
      for (const auto& [report, count] : ReportsAtParent()) {
        if (report.starts_with(std::string(c.name) + " ")) {
          received[report] = count;
        }
      }
    };
    const std::size_t expected = static_cast<std::size_t>(
        std::count_if(answered.begin(), answered.end(), [](const auto& a) { return !a.empty(); }));
    EXPECT_GT(expected, 0u);
    EXPECT_TRUE(WaitFor([&] {
      ours();
      return received.size() >= expected && IsDrained();
    })) << received.size() << " of " << expected;
    ours();
    for (const std::string& report : answered) {
      if (!report.empty()) {
        EXPECT_EQ(received[report], 1) << report.substr(0, report.find(" x"));
      }
    }
    for (const auto& [report, count] : received) {
      EXPECT_EQ(count, 1) << report.substr(0, report.find(" x"));
    }
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Finish(), 0);
    relay.reset();
    std::filesystem::remove(trigger + ".fired");
  }
}

// While the parent is busy, rounds of 16 clients, each from an address of its own, post reports
// of 100 KB at once, every head in before any body: the buffer (BufferDirectoryMaxSize 1 MiB) takes a report only while it fits,
// counting those whose bodies are still on their way, so the reports answered 200, and what the
// buffer holds once the forwarder has packed them, stay within the limit plus one report; the rest
// are answered 503, also once the forwarder has packed what was taken. While a container is being
// committed its reports are still beside it (deleted only once the directory is synced), so the
// buffer is weighed only when no plain report is left.
TEST_F(ReportRoadTest, ReportsFromManyClientsNeverFillTheBufferPastItsLimit) {
  constexpr std::uint64_t kLimit = 1 << 20;
  constexpr std::size_t kReportBytes = 100'000;
  constexpr int kClients = 16;
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "BufferDirectoryMaxSize", kLimit));
  parent.SetDefaultReply(FakeReply::Answer(503, "Service Unavailable"));
  StartRelay();
  // The bytes of the plain reports and of the forwarding buffer directory's tree.
  const auto buffered = [&] {
    std::uint64_t bytes = 0;
    for (const auto& [name, content] : FilesIn(Buffer())) {
      bytes += content.size();
    }
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(Buffer("ForwardingBufferDir"))) {
      bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    return bytes;
  };
  std::mt19937 random(std::random_device{}());
  std::uint64_t answered = 0;  // bytes
  int refused = 0;
  std::vector<std::string> addresses;
  for (int c = 0; c < kClients; ++c) {
    addresses.push_back("127.0.0." + std::to_string(10 + c));
  }
  const auto round = [&] {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<TestClient>(port, addresses[c].c_str()));
      clients.back()->Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", kReportBytes));
    }
    std::vector<ClientAnswer> answers(kClients);
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
      std::string report(kReportBytes, '\0');
      for (char& byte : report) {
        byte = static_cast<char>(random());  // incompressible: packing keeps its size
      }
      senders.emplace_back([&, c, report = std::move(report)] {
        // A refused client's body goes nowhere; its answer is there already.
        static_cast<void>(::send(clients[c]->Socket(), report.data(), report.size(), MSG_NOSIGNAL));
        answers[c] = clients[c]->ReadAnswer();
      });
    }
    for (std::thread& sender : senders) {
      sender.join();
    }
    for (const ClientAnswer& answer : answers) {
      if (answer.status == 200) {
        answered += kReportBytes;
      } else {
        EXPECT_EQ(answer.status, 503) << answer.head;
        EXPECT_EQ(answer.body, "Overloaded buffer directory. Try again later.");
        ++refused;
      }
    }
    EXPECT_LE(answered, kLimit + kReportBytes);
    // Packed and posted in vain, what was taken fills the buffer as before: no report more fits.
    EXPECT_TRUE(WaitFor([&] {
      return FilesIn(Buffer()).empty() && !FilesIn(Buffer("ForwardingBufferDir")).empty();
    }));
    EXPECT_LE(buffered(), kLimit + kReportBytes);
  };
  round();
  const std::uint64_t first = answered;
  EXPECT_GT(first, 0u);
  EXPECT_GT(refused, 0);
  // Packed and posted in vain, what the first round took still counts: the second takes at most
  // the room the first left (bodies refused part-way may have left a report's room free).
  round();
  EXPECT_LE(answered - first, kLimit + kReportBytes - first);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// Bodies that the relay could never take are refused from their head while the clients stream
// them (each up to 128 MiB, more than the memory bound): fast results beyond ResultsMemoryLimit,
// two at once, and reports beyond BufferDirectoryMaxSize (3 MB), three at once. The relay's
// resident memory grows by less than ResultsMemoryLimit plus 64 MiB throughout.
TEST_F(ReportRoadTest, BodiesBeyondTheirLimitsAreRefusedFromTheirHead) {
  constexpr std::uint64_t kResultsMemoryMiB = 16;
  Set("Query", "ResultsMemoryLimit", std::to_string(kResultsMemoryMiB));
  StartRelay();
  const pid_t process = relay->ProcessId();
  // What the relay held before (far more under the sanitizers than in a plain build).
  const std::uint64_t residentBefore = ProcessMemory(process, "VmRSS");
  const std::uint64_t peakBefore = ProcessMemory(process, "VmHWM");
  struct Case {
    std::uint64_t declared;
    const char* contentType;
  };
  const Case cases[] = {
      {1ull << 30, "application/x-tarvok-itclient-query"},
      {1ull << 30, "application/x-tarvok-itclient-query"},
      {300'000'000, ""},
      {300'000'000, ""},
      {300'000'000, ""},
  };
  std::vector<ClientAnswer> answers(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      answers[i] = AnswerWhileStreaming(port,
                                        PostHead("/cgi-bin/qzenterprise/PostResults.exe",
                                                 cases[i].declared, cases[i].contentType),
                                        128 << 20);
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (const ClientAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 413) << answer.head;
    EXPECT_EQ(answer.body,
              "The request cannot be fulfilled because the maximum size for the HTTP body has "
              "been reached.");
  }
  EXPECT_LE(ProcessMemory(process, "VmHWM"),
            std::max(peakBefore, residentBefore + ((kResultsMemoryMiB + 64) << 20)));
  // What the relay's own client reported at its start may still wait for its forwarding cycle.
  EXPECT_TRUE(WaitFor([&] { return IsDrained(); }));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// The report buffer on a small volume (a tmpfs of 2 MiB; needs root): while the parent is busy,
// intake fills it until the free space margin and then answers 503 "Overloaded buffer directory.
// Try again later."; with the volume full to its last byte, intake refuses reports from their
// head and the forwarder still posts its batches. Once space returns and the parent takes them,
// every report answered 200 reaches it within two forwarding cycles (each posts at most twice),
// exactly once.
TEST_F(ReportRoadTest, AFullVolumeDelaysReportsButLosesNone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small volume for the report buffer";
  }
  SmallVolume volume(Buffer(), "2m");
  if (!volume.IsMounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs for the report buffer: " << volume.Error();
  }
  Set("PostResults", "ResultSizeLimit", std::to_string(4 << 20));  // one batch takes everything
  Set("PostResults", "PostTimeoutSeconds", "2");                    // backs off 12 s at most
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "BufferDirectoryMaxSize", 100 << 20));
  std::mutex lock;
  bool accepting = false;
  std::vector<std::string> taken;  // the batches the parent accepted
  parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock);
    if (!accepting) {
      return FakeReply::Answer(503, "Service Unavailable");
    }
    taken.push_back(request.body);
    return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
  });
  StartRelay();

  std::mt19937 random(std::random_device{}());
  std::vector<std::string> answered;
  std::string refusal;
  for (int n = 0; n < 1000 && refusal.empty(); ++n) {
    std::string report = "report " + std::to_string(n) + " ";
    while (report.size() < 16384) {
      report.push_back(static_cast<char>(random()));  // incompressible
    }
    const std::string answer = Exchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report));
    if (answer.starts_with("HTTP/1.1 200 ")) {
      answered.push_back(report);
    } else {
      refusal = answer;
    }
  }
  EXPECT_THAT(refusal, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refusal, HasSubstr("Overloaded buffer directory. Try again later."));
  ASSERT_FALSE(answered.empty());

  // Each forwarding cycle writes its batch into the temporary folder when there is room and
  // removes it once its post failed, which frees that room again. The volume stays full to its
  // last byte once it is filled while no batch file is left: a cycle then finds no room to write
  // one (and posts from memory).
  // A report sent then is refused; the forwarder may still free a little room between the fill
  // and the report (a batch it gave up on), and a report that finds room is taken like any other.
  std::string filler;
  std::string full;
  ASSERT_TRUE(WaitFor([&] {
    filler = volume.Fill();
    if (!FilesIn(Buffer("TemporaryDir")).empty() || volume.AvailableBytes() != 0) {
      return false;
    }
    const std::string probe = "probe " + std::to_string(answered.size()) + " " +
                              std::string(100, 'p');
    full = Exchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", probe));
    if (full.starts_with("HTTP/1.1 200 ")) {
      answered.push_back(probe);
      return false;
    }
    return true;
  }));
  EXPECT_THAT(full, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(full, HasSubstr("Overloaded buffer directory. Try again later."));
  const std::size_t posted = parent.Requests().size();
  EXPECT_TRUE(WaitFor([&] { return parent.Requests().size() >= posted + 2; }))
      << "no batch posted from a full volume";

  std::filesystem::remove(filler);
  {
    const std::lock_guard<std::mutex> hold(lock);
    accepting = true;
  }
  std::map<std::string, int> received;
  std::size_t batches = 0;
  EXPECT_TRUE(WaitFor([&] {
    const std::lock_guard<std::mutex> hold(lock);
    received.clear();
    for (batches = 0; batches < taken.size() && received.size() < answered.size(); ++batches) {
      for (const std::string& report : ReportsInBatch(taken[batches])) {
        ++received[report];
      }
    }
    return received.size() >= answered.size();
  })) << received.size() << " of " << answered.size();
  EXPECT_LE(batches, 4u);
  for (const std::string& report : answered) {
    EXPECT_EQ(received[report], 1) << report.substr(0, report.find(' ', 7));
  }
  EXPECT_TRUE(WaitFor([&] { return IsDrained(); }));
  {
    const std::lock_guard<std::mutex> hold(lock);
    std::map<std::string, int> all;
    for (const std::string& batch : taken) {
      for (const std::string& report : ReportsInBatch(batch)) {
        ++all[report];
      }
    }
    EXPECT_EQ(all.size(), answered.size());
    const std::set<std::string> answeredSet(answered.begin(), answered.end());
    for (const auto& [report, count] : all) {
      EXPECT_EQ(count, 1);
      EXPECT_TRUE(answeredSet.count(report) == 1)
          << "never answered 200: " << report.substr(0, report.find(' ', 7));
    }
  }
  if (HasFailure()) {
    std::cout << "--- the relay's log ---\n" << ReadFile(scratch.Path("logfile.txt"));
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// What a client holds of the relay, tried as an adversary aims at it, each beside another address
// that must be served: the reports a body stored, begun uploads, heads and trickled bodies, and the
// JSON budget.

// The files directly in the folder.
std::size_t FileCount(const std::string& folder) {
  std::size_t count = 0;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

// An answer read within two minutes.
ClientAnswer GenerousAnswer(TestClient& client) {
  const timeval generous{120, 0};
  ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous);
  return client.ReadAnswer();
}

// A report POSTed from `from` on its own connection, answered within two minutes, and how long
// the answer took.
std::pair<ClientAnswer, std::chrono::steady_clock::duration> TimedReport(
    std::uint16_t port, const std::string& report, const char* from) {
  TestClient client(port, from);
  const auto asked = std::chrono::steady_clock::now();
  client.Send(Post("/cgi-bin/qzenterprise/PostResults.exe", report));
  ClientAnswer answer = GenerousAnswer(client);
  return {answer, std::chrono::steady_clock::now() - asked};
}

// A section that stores nothing: a stored container holding an empty archive.
const std::string kEmptySection = Section(std::string("##SN001\0", 8) + std::string(4, '\0'));

// One connection posts 5,000 reports of 8 bytes at once, then keeps its body coming with sections
// that store nothing at some 1.3 KB/s: its reports count once, so once a walk of the buffer found
// them another address's 10 KB report is answered 200 at once; the crowd's body ends 503
// once it stored nothing for the useful-work window and takes its reports back, so only the other
// report reaches the parent.
TEST_F(ReportRoadTest, ABodyThatStoresNothingHoldsNoRoomFromAnother) {
  StartRelay();
  std::string crowd;
  for (int i = 0; i < 5000; ++i) {
    char report[9];
    std::snprintf(report, sizeof report, "%08d", i);
    crowd += Section(report);
  }
  constexpr int kEmptySections = 1500;
  TestClient sender(port, "127.0.0.2");
  sender.Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe",
                       crowd.size() + kEmptySections * kEmptySection.size()) +
              crowd);
  // Each report is synced as it is stored: the empty sections follow once they all are.
  EXPECT_TRUE(WaitFor([&] { return FileCount(Buffer()) >= 5000; }));
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < kEmptySections && !answered; ++i) {
      if (::send(sender.Socket(), kEmptySection.data(), kEmptySection.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A walk of the buffer is due again: it finds the crowd's reports.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto [other, took] = TimedReport(port, std::string(10240, 'o'), "127.0.0.3");
  EXPECT_EQ(other.status, 200);
  // Taken back at once, not after a wait for room (5 s), on however loaded a machine.
  EXPECT_LT(took, std::chrono::seconds(4));
  const ClientAnswer ended = GenerousAnswer(sender);
  answered = true;
  trickle.join();
  EXPECT_EQ(ended.status, 503);
  EXPECT_EQ(ended.body, "Overloaded buffer directory. Try again later.");
  std::map<std::string, int> received;
  EXPECT_TRUE(WaitFor([&] {
    received = ReportsAtParent();
    return !received.empty() && IsDrained();
  }));
  EXPECT_EQ(received, (std::map<std::string, int>{{std::string(10240, 'o'), 1}}));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// A child relay's batch of 7,000 reports of 100 bytes (805 KB, within both limits) into an empty
// buffer of 10,000 files is answered 200 although a walk of the buffer runs in its middle (forced
// by another client's report once the walk is due): each report it published counts once.
TEST_F(ReportRoadTest, ABatchOfSevenThousandIsTakenWithAWalkInItsMiddle) {
  StartRelay();
  std::string first;
  std::string second;
  for (int i = 0; i < 7000; ++i) {
    char report[101];
    std::snprintf(report, sizeof report, "%0100d", i);
    (i < 3500 ? first : second) += Section(report);
  }
  TestClient batch(port, "127.0.0.2");
  batch.Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", first.size() + second.size()) +
             first);
  EXPECT_TRUE(WaitFor([&] { return FileCount(Buffer()) >= 3500; }));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(TimedReport(port, "another", "127.0.0.3").first.status, 200);
  batch.Send(second);
  EXPECT_EQ(GenerousAnswer(batch).status, 200);
  std::map<std::string, int> received;
  EXPECT_TRUE(WaitFor([&] {
    received = ReportsAtParent();
    return received.size() == 7001 && IsDrained();
  })) << received.size();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// 110 uploads of one address, each begun with one byte and left, fill the upload buffer's count
// (100 files here, 10,000 by default: the count is not what is tried); a new upload of another
// address takes back one of them and is stored.
TEST_F(ReportRoadTest, BegunUploadsOfOneAddressLeaveAnotherUploadTaken) {
  Set("UploadManager", "BufferDirectoryMaxCount", "100");
  StartRelay();
  // Ten clients of the address, each on a connection per upload.
  std::atomic<int> overloaded{0};
  std::vector<std::thread> hogs;
  for (int c = 0; c < 10; ++c) {
    hogs.emplace_back([&, c] {
      for (int i = c * 11; i < (c + 1) * 11; ++i) {
        char sha1[41];
        std::snprintf(sha1, sizeof sha1, "%040x", i + 1);
        const std::string answer = Exchange(
            port,
            Post("/cgi-bin/qzenterprise/PostFile.exe?sha1=" + std::string(sha1) + "&range=0,0,2",
                 "x"));
        overloaded += answer.ends_with("Overloaded buffer directory. Try again later.") ? 1 : 0;
      }
    });
  }
  for (std::thread& hog : hogs) {
    hog.join();
  }
  EXPECT_GE(overloaded, 10);
  // Once a walk of the buffer found them all.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::string other = Exchange(
      port,
      Post("/cgi-bin/qzenterprise/PostFile.exe?sha1=" + std::string(40, 'e') + "&range=0,0,2",
           "y"),
      "127.0.0.3");
  EXPECT_THAT(other, HasSubstr("\r\nx-vyd-upload-result: Success=1,"));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// The heads of reports from `count` addresses, `prefix` and 1, 2, ..., each declaring `declared`
// bytes and sending none of them.
std::vector<TestClient> HeadsAlone(std::uint16_t port, const std::string& prefix, int count,
                                   std::uint64_t declared) {
  std::vector<TestClient> heads;
  heads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string from = prefix + std::to_string(i + 1);
    heads.emplace_back(port, from.c_str());
    heads.back().Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", declared));
  }
  return heads;
}

// Heads that declare one byte from 250 addresses, and 250 bodies of one address that trickle, hold
// no report thread: another address's report is answered 200 within a second.
TEST_F(ReportRoadTest, HeadsAndTricklingBodiesLeaveAnotherReport) {
  StartRelay();
  std::vector<TestClient> waiting = HeadsAlone(port, "127.0.1.", 250, 1);
  waiting.reserve(500);
  for (int i = 0; i < 250; ++i) {
    waiting.emplace_back(port, "127.0.0.4");
    waiting.back().Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", 1000) + "x");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto [other, took] = TimedReport(port, "another", "127.0.0.3");
  EXPECT_EQ(other.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// 50 addresses each holding a head alone (declaring 100,000 bytes, sending none) leave another
// address's report of 100 KB answered 200.
TEST_F(ReportRoadTest, HeadsAloneOfFiftyAddressesLeaveALargeReport) {
  StartRelay();
  const std::vector<TestClient> heads = HeadsAlone(port, "127.0.2.", 50, 100000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(TimedReport(port, std::string(100000, 'l'), "127.0.0.3").first.status, 200);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// Sends each of the clients `bytes` bytes of its body every 100 ms (2.5 KB/s for 250 bytes), each
// until it failed, got an answer or was sent `most` bytes, from a thread of its own, until it goes.
class Trickle {
 public:
  Trickle(std::vector<TestClient>& clients, std::size_t bytes, std::uint64_t most)
      : thread_([this, &clients, bytes, most] {
          const std::string block(bytes, 't');
          std::vector<std::uint64_t> sent(clients.size(), 0);
          std::vector<bool> done(clients.size(), false);
          while (!stop_) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
              pollfd answered{clients[i].Socket(), POLLIN, 0};
              if (done[i] || ::poll(&answered, 1, 0) != 0 || sent[i] >= most ||
                  ::send(clients[i].Socket(), block.data(), block.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
                done[i] = true;
                continue;
              }
              sent[i] += block.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Under contention an address keeps no more than another asks for, whatever its requests do.
// One connection publishes 990 reports of 100 bytes at once (more than the first block of a body,
// which the server waits for before it routes the request) and then writes one more report at
// 2.5 KB/s, holding 991 of the buffer's 1,000 files (10,000 by default: the share, not the count,
// is what is tried); 200 reports of other addresses sent together are all answered 200: the body
// is taken back, answered 503 and withdraws its reports, so only the 200 reach the parent.
TEST_F(ReportRoadTest, AConnectionThatPublishedNearlyEveryFileKeepsNoRoomFromOthers) {
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "BufferDirectoryMaxCount", 1000));
  StartRelay();
  std::string published;
  for (int i = 0; i < 990; ++i) {
    char report[101];
    std::snprintf(report, sizeof report, "%0100d", i);
    published += Section(report);
  }
  const std::uint64_t lastReport = 2'800'000;
  std::vector<TestClient> holder;
  holder.emplace_back(port, "127.0.0.4");
  holder.back().Send(
      PostHead("/cgi-bin/qzenterprise/PostResults.exe", published.size() + 15 + lastReport) +
      published + Section("", lastReport));
  ASSERT_TRUE(WaitFor([&] { return FileCount(Buffer()) >= 990; }));
  const Trickle trickle(holder, 250, lastReport);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = "127.0.1." + std::to_string(c + 1);
      for (int r = 0; r < 10; ++r) {
        const ClientAnswer answer =
            TimedReport(port, "other " + std::to_string(c * 10 + r), from.c_str()).first;
        answered += answer.status == 200 ? 1 : 0;
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(answered, 200);
  const ClientAnswer ended = GenerousAnswer(holder.back());
  EXPECT_EQ(ended.status, 503);
  EXPECT_EQ(ended.body, "Overloaded buffer directory. Try again later.");
  std::map<std::string, int> received;
  EXPECT_TRUE(WaitFor([&] {
    received = ReportsAtParent();
    return received.size() == 200 && IsDrained();
  })) << received.size();
  for (const auto& [report, times] : received) {
    EXPECT_TRUE(report.starts_with("other ")) << report;
    EXPECT_EQ(times, 1) << report;
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// 50 connections of one address each write 64 KiB of a 1 MB report and then 2.5 KB/s, holding the
// whole default buffer of 3 MiB: a 1 MB report of another address is answered 200, and so is a
// second one once the first reached the parent, as bodies of the first address are taken back for
// them (until then the first counts as its address's, which then holds as much as the bodies').
TEST_F(ReportRoadTest, BodiesOfOneAddressHoldingTheBufferLeaveALargeReport) {
  StartRelay();
  constexpr std::uint64_t kDeclared = 1'000'000;
  std::vector<TestClient> bodies;
  bodies.reserve(50);
  for (int i = 0; i < 50; ++i) {
    bodies.emplace_back(port, "127.0.0.4");
    bodies.back().Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", kDeclared) +
                       Section(std::string(64 * 1024, 'h'), kDeclared - 15).substr(0, 64 * 1024));
  }
  const Trickle trickle(bodies, 250, kDeclared);
  // Each of them wrote its first block, or was refused for want of room.
  ASSERT_TRUE(WaitFor([&] {
    std::size_t answered = 0;
    for (TestClient& body : bodies) {
      pollfd ready{body.Socket(), POLLIN, 0};
      answered += ::poll(&ready, 1, 0) == 1 ? 1 : 0;
    }
    return FileCount(Buffer("TemporaryDir")) + answered >= 50;
  }));
  for (int i = 0; i < 2; ++i) {
    const std::string report(kDeclared, static_cast<char>('a' + i));
    EXPECT_EQ(TimedReport(port, report, "127.0.1.1").first.status, 200) << i;
    EXPECT_TRUE(WaitFor([&] { return ReportsAtParent().contains(report); })) << i;
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// A slow child relay's batch of 1 MB, its body trickled at 100 KB/s, is answered 200 beside a flood
// of 10 KB reports from four other /24s, one client each posting back to back, that keeps the buffer
// full (reports that do not deflate, a parent that takes a batch of 256 KB every 300 ms): the
// flood's reports answered and
// waiting for the parent count as their networks', so no flood request, its network holding more
// than the child's, takes the batch back, and the room the forwarder frees goes first to the child,
// whose network holds least. The buffer is 8 MiB, where the child's network's share, a fifth, is
// above its batch (at the default 3 MiB a 1 MB batch is more than its share: docs/Limits.md).
TEST_F(ReportRoadTest, ASlowChildsBatchCompletesBesideAFloodOfSmallReports) {
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "BufferDirectoryMaxSize", 8 << 20));
  Set("PostResults", "ResultSizeLimit", "262144");
  FakeReply slowly = FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
  slowly.delay = std::chrono::milliseconds(300);
  parent.SetDefaultReply(slowly);
  StartRelay();
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int network = 0; network < 4; ++network) {
    flood.emplace_back([&, network] {
      const std::string from = "127.0." + std::to_string(11 + network) + ".1";
      // Reports that do not deflate: packing them frees no room.
      std::mt19937 bytes(static_cast<std::uint32_t>(network));
      for (int i = 0; flooding; ++i) {
        std::string report(10240, ' ');
        for (char& byte : report) {
          byte = static_cast<char>(bytes());
        }
        const std::string answer =
            TryExchange(port, Post("/cgi-bin/qzenterprise/PostResults.exe", report), from.c_str());
        refused += answer.starts_with("HTTP/1.1 503") ? 1 : 0;
      }
    });
  }
  // The flood has filled the buffer once it is refused.
  EXPECT_TRUE(WaitFor([&] { return refused > 0; }));
  constexpr std::uint64_t kBatch = 1'000'000;
  std::vector<TestClient> child;
  child.emplace_back(port, "127.0.20.1");
  child.back().Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", kBatch));
  ClientAnswer answer;
  {
    const Trickle trickle(child, 10'000, kBatch);
    answer = GenerousAnswer(child.back());
  }
  flooding = false;
  for (std::thread& client : flood) {
    client.join();
  }
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(WaitFor([&] { return ReportsAtParent().contains(std::string(kBatch, 't')); }));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// Two addresses each open 150 bodies of fast results that send 64 KiB at once and then 2.5 KB/s,
// more than the report plug-in's 250 threads: a third address's report is answered 200 within a
// few seconds, as no tie of the two shuts it out of the threads' last eighth.
TEST_F(ReportRoadTest, SlowBodiesOfTwoAddressesLeaveAThirdAThread) {
  StartRelay();
  constexpr std::uint64_t kDeclared = 1'000'000;
  std::vector<TestClient> bodies;
  bodies.reserve(300);
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 150; ++i) {
      bodies.emplace_back(port, from);
      bodies.back().Send(PostHead("/cgi-bin/qzenterprise/PostResults.exe", kDeclared,
                                  "application/x-tarvok-itclient-query") +
                         Section(std::string(64 * 1024, 'q'), kDeclared - 15).substr(0, 64 * 1024));
    }
  }
  const Trickle trickle(bodies, 250, kDeclared);
  // The two hold the threads up to their last eighth once a body of theirs was refused one (said
  // once for their network).
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(scratch.Path("logfile.txt")).find("refused a request of 127.0.0.0/24") !=
           std::string::npos;
  }));
  const auto [other, took] = TimedReport(port, "a third", "127.0.1.3");
  EXPECT_EQ(other.status, 200);
  EXPECT_LT(took, std::chrono::seconds(5));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// The answer's upload result "Success=..." of a chunk of the upload `sha1` (its range and body)
// from `from`, or the answer's last line when it has none.
std::string UploadChunk(std::uint16_t port, const std::string& sha1, const std::string& range,
                        const std::string& body, const char* from) {
  const std::string answer = Exchange(
      port, Post("/cgi-bin/qzenterprise/PostFile.exe?sha1=" + sha1 + "&range=" + range, body),
      from);
  const std::string line = "\r\nx-vyd-upload-result: ";
  const std::size_t result = answer.find(line);
  if (result == std::string::npos) {
    return answer.substr(answer.rfind('\n') + 1);
  }
  const std::size_t begin = result + line.size();
  return answer.substr(begin, answer.find(',', begin) - begin);
}

// The SHA-1 text of upload `number` of a flood.
std::string FloodSHA1(int number) {
  char sha1[41];
  std::snprintf(sha1, sizeof sha1, "%040x", number);
  return sha1;
}

// An honest upload of three chunks, pausing 1.5 s between them, beside one address that floods
// the upload buffer (a count of 20) with begun uploads once the honest one has begun: it
// completes, as the flood never takes back what an address holding less holds. A new upload of a
// third address takes back one of the flood's, whose next chunk is answered the size 0 where its
// sender starts again.
TEST_F(ReportRoadTest, AChunkedUploadThatPausesCompletesBesideAFloodOfBegunUploads) {
  Set("UploadManager", "BufferDirectoryMaxCount", "20");
  StartRelay();
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";  // of "abc"
  std::vector<std::string> results{UploadChunk(port, sha1, "0,0,3", "a", "127.0.1.2")};
  std::atomic<bool> flooding{true};
  std::atomic<int> begun{0};
  std::thread flood([&] {
    for (int i = 1; flooding; ++i) {
      if (UploadChunk(port, FloodSHA1(i), "0,0,2", "x", "127.0.0.4") == "Success=1") {
        ++begun;
      }
    }
  });
  // The flood holds the rest of the count before the honest upload pauses.
  EXPECT_TRUE(WaitFor([&] { return begun >= 19; }));
  for (int chunk = 1; chunk < 3; ++chunk) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string range = std::to_string(chunk) + "," + std::to_string(chunk) + ",3";
    results.push_back(UploadChunk(port, sha1, range, std::string(1, "abc"[chunk]), "127.0.1.2"));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"Success=1", "Success=2", "Success=3"}));
  flooding = false;
  flood.join();
  EXPECT_GE(begun, 19);
  EXPECT_EQ(UploadChunk(port, std::string(40, 'e'), "0,0,2", "y", "127.0.2.3"), "Success=1");
  int restarted = 0;
  for (int i = 1; i <= begun; ++i) {
    const std::string next = UploadChunk(port, FloodSHA1(i), "1,1,2", "x", "127.0.0.4");
    restarted += next == "Success=0" ? 1 : 0;
  }
  EXPECT_EQ(restarted, 1);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

// A zlib stream of stored blocks holding `text`, not ended: more blocks may follow.
std::string UnendedDeflate(const std::string& text) {
  std::string stream("\x78\x01", 2);
  for (std::size_t at = 0; at < text.size(); at += 65535) {
    const std::size_t length = std::min<std::size_t>(65535, text.size() - at);
    stream += '\0';
    stream += static_cast<char>(length & 0xff);
    stream += static_cast<char>(length >> 8);
    stream += static_cast<char>(~length & 0xff);
    stream += static_cast<char>((~length >> 8) & 0xff);
    stream += text.substr(at, length);
  }
  return stream;
}

// Four addresses with two slow deflated bodies each, every body holding an eighth of the JSON body
// budget (the densest tree of 171 KB of text) and then sending empty deflate blocks above the
// least rate, leave another address's notification answered 200.
TEST_F(ReportRoadTest, SlowJSONBodiesOfFourAddressesLeaveAnotherNotify) {
  StartRelay();
  std::string text = "[";
  for (int i = 0; i < 21380; ++i) {
    text += "[0,0,0],";
  }
  const std::string stream = UnendedDeflate(text);
  const std::string emptyBlock("\0\0\0\xff\xff", 5);
  std::vector<TestClient> slow;
  slow.reserve(8);
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4",
                           "127.0.0.4", "127.0.0.5", "127.0.0.5"}) {
    slow.emplace_back(port, from);
    slow.back().Send("POST /notify HTTP/1.1\r\nHost: relay\r\nContent-Encoding: deflate\r\n"
                     "Content-Length: 1000000\r\n\r\n" +
                     stream);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (TestClient& client : slow) {
        ::send(client.Socket(), emptyBlock.data(), emptyBlock.size(), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string answer = Exchange(port, Post("/notify", "{}"), "127.0.0.6");
  done = true;
  trickle.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 0);
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Notification/RelayNotificationJSON.h"
#include "Relay/ReportUpload/tests/BatchReports.h"
#include "Relay/ReportUpload/tests/ReportUploadTestSupport.h"
#include "Relay/tests/OwnClientReceiver.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/tests/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/integration/RoadTestSupport.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One request on a new connection from 127.0.0.2 ("Connection: close"), and the whole answer.
std::string Exchange(std::uint16_t port, const std::string& request) {
  TestClient client(port);
  client.Send(request);
  return client.ReadToEnd();
}

// Exchange for clients of a relay that may be killed at any moment: "" when the connection fails.
std::string TryExchange(std::uint16_t port, const std::string& request) {
  try {
    TestClient client(port);
    if (::send(client.Socket(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::string();
    }
    return client.ReadToEnd();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
  // No report waits in the three directories.
  bool IsDrained() const {
    return FilesIn(Buffer()).empty() && FilesIn(Buffer("ForwardingBufferDir")).empty() &&
           FilesIn(Buffer("TemporaryDir")).empty();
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
  EXPECT_EQ(relay->Finish(), 1);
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
  EXPECT_EQ(relay->Finish(), 1);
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
  EXPECT_EQ(relay->Finish(), 1);
}

// While 20 clients post unique 1 KB reports, the relay is killed (SIGKILL) at a random moment three
// times and started again on the same root. Every report answered 200 reaches the parent; a kill
// may make the parent get again at most what was packed or posted but not yet deleted: two
// batches' worth (ResultSizeLimit 65536 each).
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
  for (int kill = 0; kill < kKills; ++kill) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(random)));
    relay->Signal(SIGKILL);
    relay->Finish();
    relay.reset();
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
  std::size_t repeatedBytes = 0;
  for (const auto& [report, count] : received) {
    repeatedBytes += static_cast<std::size_t>(count - 1) * report.size();
  }
  EXPECT_LE(repeatedBytes, kKills * 2 * kBatchBytes);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Finish(), 1);
}

}  // namespace

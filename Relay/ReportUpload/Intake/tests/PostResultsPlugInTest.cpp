#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"
#include "Relay/ReportUpload/Intake/PostResultsPlugIn.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/BatchReports.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kFast[] = "application/x-tarvok-itclient-query";

void SetRelaySetting(const char* variable, const std::string& text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", variable, text));
}
void SetMachineNumber(const char* value, std::int32_t number) {
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults", value,
                                       number));
}

// The plug-in over a scratch storage folder, its requests run on the test's thread from loopback
// clients. The process runs on a fake clock, so the forwarders, once parked after their first
// cycle, stay parked; ResultSizeLimit 0 makes that cycle leave every file where it is.
struct PostResultsPlugInTest : ::testing::Test, LoopbackRequestFixture {
  PostResultsPlugInTest() : LoopbackRequestFixture(&MachineAddresses) {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("storage")));
    SetRelaySetting("ResultSizeLimit", "0");
  }
  ~PostResultsPlugInTest() override {
    plugIn.reset();
    forwarding.reset();
  }

  // Makes the report forwarding and the plug-in over it as the run does (after the test's
  // settings) and waits until both forwarders are parked.
  PostResultsPlugIn& Start() {
    options.emplace();
    forwarding.emplace(*options, ReportCertificateSource::None(), requester, results, bodyLimit,
                       ForwarderBackOffOf(3 * kMicrosecondsPerSecond, 600 * kMicrosecondsPerSecond),
                       room, usage);
    plugIn.emplace(usage, *forwarding, results, room, kReportCommitFlush);
    EXPECT_TRUE(clock.WaitForWaiters(2));
    return *plugIn;
  }
  // This machine's addresses as the server lists them: one beside loopback.
  static std::vector<IPAddress> MachineAddresses() {
    return {IPAddress::Parse(UText<UTF8>("127.0.0.1")), IPAddress::Parse(UText<UTF8>("127.0.0.9"))};
  }
  // Start with a parent that answers every post with 500, a report waiting to be forwarded and a
  // fast result queued; returns once both forwarders' first posts failed and they are parked.
  PostResultsPlugIn& StartWithFailingParent(bool fastResultsOnly = false,
                                            bool reportsOnly = false) {
    if (fastResultsOnly || reportsOnly) {
      // Only one road's posts fail: the other's are taken.
      parent.SetResponder([=](const FakeRequest& request) -> std::optional<FakeReply> {
        const bool fast =
            request.head.find("application/x-tarvok-itclient-query") != std::string::npos;
        if (fast ? fastResultsOnly : reportsOnly) {
          return FakeReply::Answer(500, "Internal Server Error");
        }
        return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
      });
    }
    parent.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
    SetRelaySetting("ParentRelayURL", parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
    SetRelaySetting("ResultSizeLimit", "1048576");
    std::filesystem::create_directories(Buffer());
    WriteFile(Buffer("0000000000000001"), "report");
    results.Append(QueryResultEntry{0, CopiedUString<UTF8>("fast result")});
    Start();
    EXPECT_TRUE(requester.WaitForFinished(2));
    EXPECT_TRUE(clock.WaitForWaiters(2));
    EXPECT_EQ(parent.Requests().size(), 2u);
    return *plugIn;
  }
  std::string Buffer(const std::string& relative = "") const {
    return scratch.Path("storage/ZolverData/BufferDir") + (relative.empty() ? "" : "/" + relative);
  }
  std::string Request(const std::string& method, const std::string& body,
                      const std::string& contentType = "") {
    return Head(method, body.size(), contentType) + body;
  }
  static std::string Head(const std::string& method, std::uint64_t declared,
                          const std::string& contentType = "") {
    return method + " /cgi-bin/qzenterprise/PostResults.exe HTTP/1.1\r\nHost: relay\r\n" +
           (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
           "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
  }
  // Runs a request of `bytes` from its own client on a thread of its own, as the server would;
  // answers its record.
  struct Running {
    TestClient client;
    std::thread thread;
    ~Running() {
      client.Close();  // ends the drain of a body that never comes
      if (thread.joinable()) {
        thread.join();
      }
    }
  };
  SharingPtr<HTTPRequestParameters> Run(Running& running, const std::string& bytes,
                                        const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(running.client, bytes, from);
    running.thread =
        std::thread([this, request] { plugIn->RunRequest(request, stopped, configuration); });
    return request;
  }
  // A POST whose body is sent while the plug-in reads it: larger than the socket buffers hold.
  ClientAnswer SendLarge(const std::string& body, const std::string& contentType = "",
                         const char* from = "127.0.0.2") {
    Running running;
    Run(running, Head("POST", body.size(), contentType), from);
    running.client.Send(body);
    return running.client.ReadAnswer();
  }
  // Runs the request on a thread of its own, waited for a minute at most: one that hangs (a
  // retried step that pauses in the fake clock for ever) fails the test, and every wait in the
  // clock then ends at once, so that the test ends too.
  ClientAnswer Send(const std::string& method, const std::string& body,
                    const std::string& contentType = "", const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request =
        requests.Request(client, Request(method, body, contentType), from);
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread running([&] {
      plugIn->RunRequest(request, stopped, configuration);
      ended.set_value();
    });
    const bool inTime = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the request did not end within a minute";
    if (!inTime) {
      clock.SetAdvanceOnWait(true);
    }
    running.join();
    clock.SetAdvanceOnWait(false);
    return client.ReadAnswer();
  }
  // The waits for room that requests began so far (BufferDirectoryUsage::kRoomWait).
  std::size_t RoomWaits() {
    const std::vector<std::int64_t> lengths = clock.WaitLengths();
    return static_cast<std::size_t>(
        std::count(lengths.begin(), lengths.end(), BufferDirectoryUsage::kRoomWait));
  }
  // Once a request began a wait for room after `before` of them, ends it: the room never comes.
  void EndRoomWait(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (RoomWaits() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(RoomWaits(), before) << "no request waited for room";
    clock.Advance(BufferDirectoryUsage::kRoomWait);
  }
  // `count` files in the forwarding buffer directory's tree, the first holding what the others
  // leave of `bytes` (the others hold one byte each).
  void FillForwarding(int count, std::size_t bytes) {
    std::filesystem::create_directories(Buffer("ForwardingBufferDir/sub"));
    WriteFile(Buffer("ForwardingBufferDir/sub/big"), std::string(bytes - (count - 1), 'x'));
    for (int i = 1; i < count; ++i) {
      WriteFile(Buffer("ForwardingBufferDir/f" + std::to_string(i)), "x");
    }
  }

  FakeClock clock;
  ScopedClock installed{clock};
  FakeParentServer parent;
  CountingRequester requester{clock};
  BufferDirectoryUsage usage;
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue results{bodyLimit};
  // What the plug-in reads of its volume: 1 TiB, half of it free, unless a test says otherwise.
  VolumeSpace volume{1ull << 40, 1ull << 39};
  VolumeSpaceRead reading = [this](const FileLocation&) { return volume; };
  VolumeRoom room{[this](const FileLocation& location) { return reading(location); }};
  std::optional<ReportSettings> options;
  std::optional<ReportForwarding> forwarding;
  std::optional<PostResultsPlugIn> plugIn;
};

// A plain report is stored in the collection directory under its next name before the empty 200.
TEST_F(PostResultsPlugInTest, APlainReportIsStoredBeforeItIsAnswered) {
  Start();
  const ClientAnswer answer = Send("POST", "abc");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "1");
  EXPECT_THAT(FilesIn(Buffer()),
              ElementsAre(std::pair<const std::string, std::string>("0000000000000001", "abc")));
  EXPECT_THAT(FilesIn(Buffer("TemporaryDir")), IsEmpty());
}

// A temporary file left by an earlier run (a report half written when the relay stopped, a folder
// of one) is gone once the plug-in is made; the reports stored before stay.
TEST_F(PostResultsPlugInTest, TheStartEmptiesTheTemporaryDirectoryOnly) {
  std::filesystem::create_directories(Buffer("TemporaryDir/partial"));
  WriteFile(Buffer("TemporaryDir/0000000000000007"), "half a report");
  WriteFile(Buffer("TemporaryDir/partial/chunk"), "x");
  WriteFile(Buffer("0000000000000005"), "stored");
  Start();
  EXPECT_TRUE(std::filesystem::is_directory(Buffer("TemporaryDir")));
  EXPECT_TRUE(std::filesystem::is_empty(Buffer("TemporaryDir")));
  EXPECT_THAT(FilesIn(Buffer()),
              ElementsAre(std::pair<const std::string, std::string>("0000000000000005", "stored")));
}

// Refusals come in order: the parent-failure flag for the relay's own machine, then the method; the
// flag never refuses any other address.
TEST_F(PostResultsPlugInTest, RefusalsComeInOrder) {
  StartWithFailingParent();
  const ClientAnswer get = Send("GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only HTTP POSTs are allowed.");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(get.Header("x-tarvok-itclient-status"), "0");

  const ClientAnswer local = Send("GET", "", "", "127.0.0.1");
  EXPECT_EQ(local.status, 500);
  EXPECT_EQ(local.body, "Local client rejected because of failure to post to parent.");
  EXPECT_EQ(Send("POST", "abc", "", "127.0.0.1").status, 500);
  // Another of the machine's own addresses is the same machine, as every share counts it.
  EXPECT_EQ(Send("POST", "abc", "", "127.0.0.9").status, 500);
  EXPECT_EQ(Send("POST", "abc").status, 200);
  EXPECT_EQ(Send("GET", "").status, 405);
}

// Each road's failure refuses only its own loopback clients: while the parent takes the report
// batches and fails the fast results (or the other way), the relay's own machine posts reports (or
// fast results) as any client does.
TEST_F(PostResultsPlugInTest, FailingFastResultsNeverRefuseTheRelaysOwnReports) {
  StartWithFailingParent(true, false);
  EXPECT_EQ(Send("POST", "abc", "", "127.0.0.1").status, 200);
  EXPECT_EQ(Send("POST", "abc", "application/x-tarvok-itclient-query", "127.0.0.1").status, 500);
}

TEST_F(PostResultsPlugInTest, FailingReportsNeverRefuseTheRelaysOwnFastResults) {
  StartWithFailingParent(false, true);
  EXPECT_EQ(Send("POST", "abc", "", "127.0.0.1").status, 500);
  EXPECT_EQ(Send("POST", "abc", "application/x-tarvok-itclient-query", "127.0.0.1").status, 200);
}

// ::1 is a loopback client too: with the flag set, it is refused as 127.0.0.1 is (the server
// reports IPv4 peers of a dual-stack socket as plain IPv4, and IPAddress::IsLoopback takes the
// mapped form as well).
TEST_F(PostResultsPlugInTest, AnIPv6LoopbackClientIsRefusedWhileThePostsFail) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  StartWithFailingParent();
  ListeningSocket listener(IPAddress("::1"), configuration);
  HandleHolder socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_addr = in6addr_loopback;
  target.sin6_port = htons(listener.PortForTest());
  ASSERT_EQ(::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  const std::string request = Request("GET", "");
  ASSERT_EQ(::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(WaitReadable(listener.Socket(), 10'000'000));
  ReadingHTTPConnection reading(listener.Accept(nullptr), configuration,
                                Clock::System().MonotonicMicroseconds());
  for (int i = 0; i < 1000 && !reading.IsHeadComplete(); ++i) {
    Clock::System().WaitUntil(reading.Socket(), Clock::System().DeadlineAfter(10'000));
    reading.ReadSocket();
  }
  ASSERT_TRUE(reading.IsHeadComplete());
  plugIn->RunRequest(reading.Request(), stopped, configuration);
  char answer[256] = {};
  ASSERT_GT(::recv(socket.Get(), answer, sizeof answer - 1, 0), 0);
  EXPECT_THAT(std::string(answer), ::testing::StartsWith("HTTP/1.1 500 "));
}

// The load test counts the forwarding buffer directory's tree: at 10000 files ordinary reports are
// refused (with "Retry-After"), fast results only with exactly their content type are not; a report
// that fills 9999 files to exactly the size limit is taken, and then nothing more (the tree counted
// again 6 s later).
TEST_F(PostResultsPlugInTest, AFullForwardingDirectoryRefusesOrdinaryReportsOnly) {
  Start();
  FillForwarding(10000, 10000);
  const ClientAnswer refused = Send("POST", "abc");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Overloaded buffer directory. Try again later.");
  EXPECT_EQ(refused.Header("Retry-After"), kRetryAfterSeconds.StdString());
  EXPECT_EQ(Send("POST", "answer", kFast).status, 200);
  EXPECT_EQ(Send("POST", "answer", std::string(kFast) + "; charset=utf-8").status, 503);
  const QueryResultQueue::Entries queued = results.Take(0);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().text.Text().StdString(), "answer");
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());

  std::filesystem::remove(Buffer("ForwardingBufferDir/f1"));
  std::filesystem::resize_file(Buffer("ForwardingBufferDir/sub/big"), 3145728 - 9998 - 3);
  clock.Advance(6'000'000);
  EXPECT_EQ(Send("POST", "abcd").status, 503);
  EXPECT_EQ(Send("POST", "abc").status, 200);
  EXPECT_EQ(usage.FileCount(), 10000u);
  EXPECT_EQ(usage.TotalBytes(), 3145728u);
  clock.Advance(6'000'000);  // the walk finds the report taken among the plain ones
  EXPECT_EQ(Send("POST", "d").status, 503);
  EXPECT_EQ(usage.FileCount(), 10000u);
}

// The batches the forwarder set aside in the debug directory count against the buffer's limits:
// copies that pile up make intake refuse, never the volume fill.
TEST_F(PostResultsPlugInTest, SetAsideBatchesCountAgainstTheBuffer) {
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  std::filesystem::create_directories(Buffer("Debug"));
  WriteFile(Buffer("Debug/http400-01"), std::string(900, 'a'));
  Start();
  EXPECT_EQ(Send("POST", std::string(101, 'r')).status, 503);
  EXPECT_EQ(Send("POST", std::string(100, 'r')).status, 200);
  EXPECT_EQ(usage.TotalBytes(), 1000u);
}

// The relay's own machine is a host of its own at the buffer's door: a client beside it on
// 127.0.0.0/24 whose refused reports fill Debug/ to its bound is refused, and so is its network,
// but not 127.0.0.1 or another of the machine's own addresses; another network is let in too.
TEST_F(PostResultsPlugInTest, TheRelaysOwnMachineIsNeverRefusedForAnothersRefusedReports) {
  SetMachineNumber("BufferDirectoryMaxSize", 4000);
  std::filesystem::create_directories(Buffer("Debug"));
  const ClientAddressKey hostile = ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>("127.0.0.5")));
  WriteFile(Buffer("Debug/http400-0000000000000001" + PosterNameMark::Of(hostile)),
            std::string(2000, 'r'));
  Start();
  const struct {
    const char* from;
    int status;
  } cases[] = {{"127.0.0.5", 503},
               {"127.0.0.6", 503},
               {"127.0.0.1", 200},
               {"127.0.0.9", 200},
               {"127.0.1.1", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(Send("POST", "r", "", c.from).status, c.status);
  }
}

// A full buffer is said once on "critical" with its counts, its settings as an administrator writes
// them and why its reports are kept (a top relay: no report parent); a buffer that falls below
// half its limits and fills again while the parent takes nothing is not said again. A relay
// without a parent never refuses its loopback clients for a parent's failure.
TEST_F(PostResultsPlugInTest, AFullBufferIsSaidOnceWithWhyItsReportsAreKept) {
  const LogRecorder log{kCriticalChannel};
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  std::filesystem::create_directories(Buffer("Debug"));
  WriteFile(Buffer("Debug/http400-01"), std::string(900, 'a'));
  Start();
  EXPECT_EQ(Send("POST", std::string(101, 'r'), "", "127.0.0.1").status, 503);
  EXPECT_EQ(Send("POST", std::string(150, 'r')).status, 503);
  const std::string full = "PostResults: the report buffer is full: reports are answered 503";
  const auto said = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (line.find(full) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  ASSERT_EQ(said().size(), 1u);
  EXPECT_THAT(said()[0],
              HasSubstr("(it holds 1 files and 900 bytes; BufferDirectoryMaxCount 10000, "
                        "BufferDirectoryMaxSize 1000, dword values of "
                        "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\PostResults]); "
                        "kept: no report parent is set (_VYDRelay_PostResults_ParentRelayURL)"));
  std::filesystem::remove(Buffer("Debug/http400-01"));
  clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
  EXPECT_EQ(Send("POST", std::string(10, 's')).status, 200);
  WriteFile(Buffer("Debug/http400-02"), std::string(950, 'a'));
  clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
  EXPECT_EQ(Send("POST", std::string(100, 'r')).status, 503);
  EXPECT_EQ(said().size(), 1u);
}

// One report too large for what is left, the buffer far from full, is said as that: the report's
// size, once, not a full buffer, in one line, with no line of the buffer's own about networks (one
// client posted); on a relay without a report parent it is not told that it fits once others went
// on, since none goes on from it. The next report that fits is taken.
TEST_F(PostResultsPlugInTest, AReportTooLargeForWhatIsLeftIsSaidAsItsOwnSize) {
  const LogRecorder log{kCriticalChannel};
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  std::filesystem::create_directories(Buffer("Debug"));
  WriteFile(Buffer("Debug/http400-01"), std::string(500, 'a'));
  Start();
  EXPECT_EQ(Send("POST", std::string(600, 'r')).status, 503);
  EXPECT_EQ(Send("POST", std::string(600, 'r')).status, 503);
  EXPECT_EQ(Send("POST", std::string(100, 's')).status, 200);
  const std::vector<std::string> lines = log.Lines();
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("the report buffer is full"), 0) << testing::PrintToString(lines);
  EXPECT_EQ(count("PostResults: a report of 600 bytes was answered 503: beside what the report "
                  "buffer holds (1 files and 500 bytes) it would pass its limits "
                  "(BufferDirectoryMaxCount 10000, BufferDirectoryMaxSize 1000, dword values of "
                  "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\PostResults]); "
                  "smaller reports are taken meanwhile, and none goes on from this relay to make "
                  "room for it (kept: no report parent is set"),
            1)
      << testing::PrintToString(lines);
  EXPECT_EQ(count("it fits once"), 0);
  EXPECT_EQ(count("Report buffer: refused"), 0) << testing::PrintToString(lines);
}

// A buffer full while the parent fails sends the administrator to the lines that say why: the
// parent requester's of the exchanges with the parent and the forwarder's own (not a class's name).
TEST_F(PostResultsPlugInTest, AFullBufferWhileTheParentFailsNamesTheLinesThatSayWhy) {
  const LogRecorder log{kCriticalChannel};
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  StartWithFailingParent();
  EXPECT_EQ(Send("POST", std::string(900, 'a')).status, 200);
  EXPECT_EQ(Send("POST", std::string(200, 'b')).status, 503);
  const std::vector<std::string> lines = log.Lines();
  const auto has = [&lines](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("PostResults: the report buffer is full") &&
              has("(the lines \"Exchange with the parent relay at ... failed\" and "
                  "\"PostResultsForwarder: ...\" say why)"))
      << testing::PrintToString(lines);
}

// A flood that the forwarder drains below half the limits and intake fills again, the parent taking
// every batch, is one stretch of refusals: its full buffer is said once, not at every drain. Once
// intake refused nothing for kFullSaidAgainAfter, the next full buffer is said again.
TEST_F(PostResultsPlugInTest, AFloodThatTheForwarderDrainsIsSaidOnce) {
  const LogRecorder log{kCriticalChannel};
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  SetRelaySetting("ParentRelayURL", parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
  SetRelaySetting("ResultSizeLimit", "1048576");
  SetRelaySetting("ResultTimeLimit", "3600");  // only the cycles intake wakes post
  parent.SetDefaultReply(Accepted());
  Start();
  const auto said = [&] {
    const std::vector<std::string> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("PostResults: the report buffer is full") != std::string::npos;
    });
  };
  // Fills the buffer past half, is refused, and lets the forwarder send it all to the parent.
  const auto fillAndDrain = [&] {
    const std::uint64_t batches = forwarding->ReportBatchesTaken();
    EXPECT_EQ(Send("POST", std::string(600, 'a')).status, 200);
    EXPECT_EQ(Send("POST", std::string(300, 'b')).status, 200);
    // The cycle these reports wake may run at once (the last began long ago on the test's clock)
    // and send some of them; it is the last before the clock moves, so a few more fill it.
    bool refused = false;
    for (int tries = 0; tries < 5 && !refused; ++tries) {
      refused = Send("POST", std::string(200, 'c')).status == 503;
    }
    ASSERT_TRUE(refused);
    clock.Advance(ForwarderLoop::kWokenCycleSpacing);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((forwarding->ReportBatchesTaken() == batches || !FilesIn(Buffer()).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(forwarding->ReportBatchesTaken(), batches);
    clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
    EXPECT_EQ(Send("POST", std::string(10, 's')).status, 200);  // below half again
  };
  fillAndDrain();
  fillAndDrain();
  EXPECT_EQ(said(), 1);
  clock.Advance(PostResultsPlugIn::kFullSaidAgainAfter);
  EXPECT_EQ(Send("POST", std::string(10, 't')).status, 200);
  fillAndDrain();
  EXPECT_EQ(said(), 2);
}

// What the buffer takes counts at once, by the length each request declares: while one report's
// body is on its way, another that would pass the size limit with it is refused unread, one that
// fits is taken. Once stored, the plain reports of the collection directory count in every later
// walk until the forwarder packs them.
TEST_F(PostResultsPlugInTest, ReportsOnTheirWayCountAgainstTheBuffer) {
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  Start();
  const std::string first(600, 'f');
  Running arriving;
  Run(arriving, Head("POST", first.size()) + first.substr(0, 100), "127.0.0.3");
  ASSERT_TRUE(clock.WaitForWaiters(3));  // its read waits for the rest of the body
  // It holds its body ahead (less than a block): 751 bytes more do not fit beside it, 400 do.
  EXPECT_EQ(SendLarge(std::string(751, 'r')).status, 503);
  EXPECT_EQ(Send("POST", std::string(400, 's')).status, 200);
  arriving.client.Send(first.substr(100));
  EXPECT_EQ(arriving.client.ReadAnswer().status, 200);
  arriving.thread.join();  // its reservation ends after the answer: the walk is to come later
  clock.Advance(6'000'000);
  // Refused at once: the first report's address holds the most of the buffer.
  EXPECT_EQ(Send("POST", "t", "", "127.0.0.3").status, 503);
  EXPECT_EQ(usage.TotalBytes(), 1000u);
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre(first, std::string(400, 's')));
}

// Slow bodies hold a block each ahead of what they brought, however much they declare. Under
// contention other clients' reports take back bodies of their address while it would still
// hold more than the reports' address, whatever those bodies do; a body taken back is refused
// part-way, and so is one whose bytes find no room: the last, whose address holds less than the
// reports' addresses, waits for the room their reports give back as the forwarder sends them (none
// here) and is refused at the wait's end.
TEST_F(PostResultsPlugInTest, SlowBodiesKeepNoRoomFromAClientThatSends) {
  SetMachineNumber("BufferDirectoryMaxSize", 300000);
  Start();
  const std::string slow(290000, 's');
  std::vector<std::unique_ptr<Running>> slowBodies;
  for (int i = 0; i < 3; ++i) {
    slowBodies.push_back(std::make_unique<Running>());
    Run(*slowBodies.back(), Head("POST", slow.size()) + slow.substr(0, 10000), "127.0.0.3");
  }
  ASSERT_TRUE(clock.WaitForWaiters(5));  // each waits for the rest of its body
  EXPECT_EQ(SendLarge(std::string(150000, 'o')).status, 200);
  EXPECT_EQ(SendLarge(std::string(60000, 'p'), "", "127.0.0.4").status, 200);
  const std::size_t waits = RoomWaits();
  for (const std::unique_ptr<Running>& running : slowBodies) {
    running->client.Send(slow.substr(10000));
  }
  EndRoomWait(waits);
  for (const std::unique_ptr<Running>& running : slowBodies) {
    const ClientAnswer answer = running->client.ReadAnswer();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "Overloaded buffer directory. Try again later.");
  }
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre(std::string(150000, 'o'), std::string(60000, 'p')));
}

// Heads alone, from four addresses, each declaring a quarter of the default buffer and sending
// no byte of it, leave another address's report answered 200: a head holds a block at most, and
// the report takes one back when the heads fill the buffer. Twelve heads an address fill it.
TEST_F(PostResultsPlugInTest, HeadsAloneFromFourAddressesLeaveAnotherClientsReport) {
  Start();
  std::vector<std::unique_ptr<Running>> heads;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 12; ++i) {
      heads.push_back(std::make_unique<Running>());
      Run(*heads.back(), Head("POST", 786432), from);
    }
  }
  ASSERT_TRUE(clock.WaitForWaiters(2 + heads.size()));  // each waits for its body
  EXPECT_EQ(usage.TotalBytes(), 3145728u);
  const ClientAnswer report = Send("POST", std::string(1000, 'r'));
  EXPECT_EQ(report.status, 200);
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre(std::string(1000, 'r')));
}

// A request that finds the buffer past half its limits wakes the report forwarder: what waits
// reaches the parent a moment later, not after ResultTimeLimit, so that forwarding keeps pace
// with a buffer that fills before a batch does.
TEST_F(PostResultsPlugInTest, ABufferPastHalfItsLimitIsSentWithoutWaitingForTheInterval) {
  SetMachineNumber("BufferDirectoryMaxSize", 1000);
  SetRelaySetting("ParentRelayURL", parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
  SetRelaySetting("ResultSizeLimit", "1048576");
  parent.SetDefaultReply(Accepted());
  Start();
  EXPECT_EQ(Send("POST", std::string(400, 'a')).status, 200);
  EXPECT_EQ(Send("POST", std::string(200, 'b')).status, 200);
  clock.Advance(ForwarderLoop::kWokenCycleSpacing);
  ASSERT_TRUE(requester.WaitForFinished(1));
  ASSERT_EQ(parent.Requests().size(), 1u);
  std::vector<std::string> reports = ReportsInBatch(parent.Requests().at(0).body);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{std::string(400, 'a'), std::string(200, 'b')}));
}

// A body that holds more reports than BufferDirectoryMaxCount leaves room for is refused 503 at
// the report that would pass it, and the reports it stored before are taken back, so that the
// sender's retry of the whole body (a child relay's batch) stores each report once.
TEST_F(PostResultsPlugInTest, ABodyOfMoreReportsThanTheBufferTakesStopsAtTheLimit) {
  SetMachineNumber("BufferDirectoryMaxCount", 3);
  Start();
  const ClientAnswer answer =
      Send("POST", Section("one") + Section("two") + Section("three") + Section("four"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Overloaded buffer directory. Try again later.");
  // The sender posts the whole body again: what it stored of it is taken back.
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());
  EXPECT_THAT(FilesIn(Buffer("TemporaryDir")), IsEmpty());
}

// A body refused 503 part-way for whatever cause takes back every report it stored: here the disk
// is found full at the flush after a later report's move, which fails that report after its move
// too, so the sender's retry of the whole body leaves each report stored once.
TEST_F(PostResultsPlugInTest, ABodyRefusedForAFullDiskPartWayIsStoredOnceAfterItsRetry) {
  Start();
  const std::string body = Section("one") + Section("two") + Section("three");
  {
    // The first report takes two flushes (its data, then its name with the next commit's), the
    // second's data one more: the flush that would make its name durable finds the disk full.
    const FailingFlushes failing(1, ENOSPC, 3);
    const ClientAnswer full = Send("POST", body);
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "Overloaded buffer directory. Try again later.");
    // Not a share refused: nothing says when the disk has room again.
    EXPECT_EQ(full.Header("Retry-After"), "");
  }
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());
  EXPECT_EQ(Send("POST", body).status, 200);
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre("one", "two", "three"));
}

// A body that keeps coming but stores nothing (stored containers that hold no report) for the
// useful-work window is ended 503 at its next read and takes back the reports it stored before; a
// body whose reports come slowly but steadily is taken.
TEST_F(PostResultsPlugInTest, ABodyThatStoresNothingForTheWindowEnds) {
  Start();
  const std::string empty = Section(std::string("##SN001\0", 8) + std::string(4, '\0'));
  ASSERT_EQ(empty.size(), 27u);
  for (const bool storing : {false, true}) {
    SCOPED_TRACE(storing ? "storing" : "storing nothing");
    const std::string first = Section("stored first");
    // Above a body's least rate (kBodyLeastBytesPerSecond): four reports, or eighty empty
    // containers, a second.
    std::string next;
    for (int i = 0; i < (storing ? 4 : 80); ++i) {
      next += storing ? Section(std::string(600, 'x')) : empty;
    }
    Running running;
    const SharingPtr<HTTPRequestParameters> request =
        Run(running, Head("POST", first.size() + 12 * next.size()) + first, "127.0.0.3");
    // True once the request read every byte sent so far, false once it was answered.
    const auto readsAllSent = [&] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      int unread = 1;
      while (running.client.HasNothingArrived() &&
             ::ioctl(request->Connection().Socket(), FIONREAD, &unread) == 0 && unread != 0 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return running.client.HasNothingArrived();
    };
    // Each second's sections are read before the second passes: every window of the least rate
    // closes with the bytes of all its seconds, so the body is judged by what it stores alone.
    for (int i = 0; i < 12 && running.client.HasNothingArrived(); ++i) {
      running.client.Send(next);
      if (readsAllSent()) {
        clock.Advance(1'000'000);
      }
    }
    const ClientAnswer answer = running.client.ReadAnswer();
    // The request ends after its answer (a refused body's files go then): its files are counted
    // and the buffer emptied once it has.
    running.client.Close();
    running.thread.join();
    EXPECT_EQ(answer.status, storing ? 200 : 503);
    EXPECT_EQ(FilesIn(Buffer()).size(), storing ? 49u : 0u);
    std::filesystem::remove_all(Buffer());
    std::filesystem::create_directories(Buffer());
  }
}

// A failing body is answered 500: with the failure's text when that is only its class name, else
// "Internal Error", the full text going to the request's debug line. Reports stored before the
// failure stay, and nothing of the failed one is left.
TEST_F(PostResultsPlugInTest, AFailingBodyIsAnsweredWithoutLocalDetails) {
  Start();
  ServerLog log;
  const ClientAnswer empty = Send("POST", "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "class NoMoreData");
  EXPECT_EQ(empty.Header("x-tarvok-itclient-status"), "0");

  std::string badSecond = Section("first") + Section("second");
  badSecond[Section("first").size() + 5] = 'X';  // "PRFILX:"
  const ClientAnswer malformed = Send("POST", badSecond);
  EXPECT_EQ(malformed.status, 500);
  EXPECT_EQ(malformed.body, "class FormatError");
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre("first"));

  {
    const FailingFlushes failing(1, EIO);
    const ClientAnswer unsynced = Send("POST", "lost");
    EXPECT_EQ(unsynced.status, 500);
    EXPECT_EQ(unsynced.body, "Internal Error");
  }
  {
    // A volume found full while the report is stored is a full buffer: try again later.
    const FailingFlushes failing(1, ENOSPC);
    const ClientAnswer full = Send("POST", "lost");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "Overloaded buffer directory. Try again later.");
  }
  EXPECT_THAT(ContentsIn(Buffer()), ElementsAre("first"));
  EXPECT_THAT(FilesIn(Buffer("TemporaryDir")), IsEmpty());
  const std::vector<std::string> errors = log.LinesWith("PostResults: ");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(
      errors[0],
      HasSubstr("(127.0.0.2)PostResults: (/cgi-bin/qzenterprise/PostResults.exe)class NoMoreData"));
  EXPECT_THAT(errors[2], HasSubstr(Buffer("TemporaryDir")));
}

// The raw copy holds every byte read, under its own next name, also when the body fails.
TEST_F(PostResultsPlugInTest, TheRawCopyHoldsEveryByteRead) {
  SetRelaySetting("RawCarbonCopyPath", scratch.Path("raw"));
  Start();
  EXPECT_EQ(Send("POST", "").status, 500);
  std::string badSecond = Section("first") + Section("second");
  badSecond[Section("first").size() + 5] = 'X';
  EXPECT_EQ(Send("POST", badSecond).status, 500);
  EXPECT_EQ(Send("POST", "abc").status, 200);
  const std::map<std::string, std::string> raw = FilesIn(scratch.Path("raw"));
  ASSERT_EQ(raw.size(), 3u);
  auto copy = raw.begin();
  EXPECT_EQ(copy->first, "0000000000000001");
  EXPECT_EQ(copy->second, "");
  ++copy;
  // Decoding stops at the bad head: the copy holds what was read up to it.
  EXPECT_EQ(copy->second, badSecond.substr(0, copy->second.size()));
  EXPECT_GE(copy->second.size(), Section("first").size() + 7);
  ++copy;
  EXPECT_EQ(copy->second, "abc");
}

// A client that stops sending mid-body is given up once TimeoutSeconds pass without a byte;
// nothing of its report is published and no temporary file stays.
TEST_F(PostResultsPlugInTest, AStalledBodyEndsAfterTheRequestTimeOut) {
  SetMachineNumber("TimeoutSeconds", 2);
  Start();
  const std::string whole = Request("POST", std::string(100, 'r'));
  const SharingPtr<HTTPRequestParameters> request =
      requests.Request(client, whole.substr(0, whole.size() - 40));
  std::atomic<bool> ended{false};
  std::thread running([&] {
    plugIn->RunRequest(request, stopped, configuration);
    ended = true;
  });
  // The forwarders and the request's read wait in the clock.
  ASSERT_TRUE(clock.WaitForWaiters(3));
  clock.Advance(1'000'000);
  ASSERT_TRUE(clock.WaitForWaiters(3));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(client.HasNothingArrived());
  clock.Advance(1'000'001);
  const ClientAnswer answer = client.ReadAnswer();
  // The end of the request drains the body; the client going away ends that.
  client.Close();
  running.join();
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, "Request Timeout");
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());
  EXPECT_THAT(FilesIn(Buffer("TemporaryDir")), IsEmpty());
}

// Bodies that could never be taken are answered 413 from their head alone, while the client has
// sent nothing of them: fast results beyond what the query result queue could hold (two at once)
// and ordinary reports beyond BufferDirectoryMaxSize. Nothing is kept of them. The server refuses
// them from the head by the same rule (IsBodyTooLarge), which takes the bodies that fit.
TEST_F(PostResultsPlugInTest, BodiesBeyondTheirLimitsAreRefusedUnread) {
  SetMachineNumber("BufferDirectoryMaxSize", 3000000);
  const PostResultsPlugIn& started = Start();
  struct Case {
    const char* name;
    std::uint64_t declared;
    const char* contentType;
  };
  const Case cases[] = {
      {"FastResultsOfAGibibyte", 1ull << 30, kFast},
      {"FastResultsOfAGibibyteAgain", 1ull << 30, kFast},
      {"ReportOfAGibibyte", 1ull << 30, ""},
      {"ReportJustOverTheBuffer", 3000001, ""},
      {"FastResultsDeclaringTheLargestLength", UINT64_MAX, kFast},
  };
  for (const Case& c : cases) {
    TestClient headOnly;
    EXPECT_TRUE(started.IsBodyTooLarge(
        *requests.Request(headOnly, Head("POST", c.declared, c.contentType))))
        << c.name;
  }
  for (const auto& [declared, contentType] :
       {std::pair<std::uint64_t, const char*>{3000000, ""}, {1 << 20, kFast}}) {
    TestClient headOnly;
    EXPECT_FALSE(
        started.IsBodyTooLarge(*requests.Request(headOnly, Head("POST", declared, contentType))))
        << declared;
  }
  std::vector<std::unique_ptr<Running>> running;
  for (const Case& c : cases) {
    running.push_back(std::make_unique<Running>());
    Run(*running.back(), Head("POST", c.declared, c.contentType));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ClientAnswer answer = running[i]->client.ReadAnswer();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body,
              "The request cannot be fulfilled because the maximum size for the HTTP body has "
              "been reached.");
  }
  running.clear();
  EXPECT_EQ(results.ReservedBytesForTest(), 0u);
  EXPECT_EQ(results.TotalBytes(), 0u);
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());
  EXPECT_EQ(SendLarge(std::string(3000000, 'r')).status, 200);
}

// Fast results that do not fit beside what the queue holds and what other requests collected are
// refused 503, unread; a request collecting holds a block ahead of its results, so a slow one keeps
// no more from the others, and is refused when its results grow past what is left; the same body
// is taken once there is room again.
TEST_F(PostResultsPlugInTest, FastResultsWaitForRoomInTheQueue) {
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit", 1));
  Start();
  const std::string body(600000, 'f');
  Running collecting;
  Run(collecting, Head("POST", body.size(), kFast) + body.substr(0, 1000), "127.0.0.3");
  ASSERT_TRUE(clock.WaitForWaiters(3));  // its read waits for the rest of the body

  EXPECT_EQ(SendLarge(body, kFast).status, 200);  // beside the slow one's block
  Running refused;  // does not fit beside what is queued
  Run(refused, Head("POST", 500000, kFast));
  const ClientAnswer full = refused.client.ReadAnswer();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Overloaded results queue. Try again later.");
  EXPECT_EQ(Send("POST", "small", kFast).status, 200);  // what is left still serves

  collecting.client.Send(body.substr(1000));  // no longer fits beside what is queued
  const ClientAnswer grown = collecting.client.ReadAnswer();
  EXPECT_EQ(grown.status, 503);
  EXPECT_EQ(grown.body, "Overloaded results queue. Try again later.");

  Running queued;  // refused until the parent took what is queued from the forwarder
  Run(queued, Head("POST", body.size(), kFast));
  EXPECT_EQ(queued.client.ReadAnswer().status, 503);
  QueryResultQueue::Entries taken = results.Take(0);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(SendLarge(body, kFast).status, 503) << "the forwarder's batch still counts";
  results.LetGo(std::move(taken));
  EXPECT_EQ(SendLarge(body, kFast).status, 200);
}

// Ordinary reports leave the collection directory's volume its margin, 1% of it up to 64 MiB: a
// body that would take the free space below it is refused 503, unread.
TEST_F(PostResultsPlugInTest, ReportsLeaveTheVolumeItsFreeSpaceMargin) {
  Start();
  struct Case {
    const char* name;
    VolumeSpace space;
    std::size_t bodyBytes;
    int status;
  };
  constexpr std::uint64_t kMiB = kBytesPerMiB;
  const Case cases[] = {
      {"SmallVolumeAboveItsMargin", {100 * kMiB, kMiB + 10}, 10, 200},
      {"SmallVolumeThatTheBodyWouldTakeBelow", {100 * kMiB, kMiB + 10}, 11, 503},
      {"SmallVolumeBelowItsMargin", {100 * kMiB, kMiB - 1}, 1, 503},
      {"LargeVolumeMarginIs64MiB", {100000 * kMiB, 64 * kMiB + 10}, 10, 200},
      {"LargeVolumeBelow64MiB", {100000 * kMiB, 64 * kMiB + 10}, 11, 503},
      {"FullVolume", {100 * kMiB, 0}, 1, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume = c.space;
    const ClientAnswer answer = Send("POST", std::string(c.bodyBytes, 'v'));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(answer.body, "Overloaded buffer directory. Try again later.");
    }
  }
  volume = VolumeSpace{100 * kMiB, 0};
  EXPECT_EQ(Send("POST", "fast results need no disk", kFast).status, 200);
}

// A report is asked of the volume's room for every byte it writes, not judged by its length
// alone: a body that fits above the margin, but whose report and carbon copy together would not,
// is refused 503 part-way, leaves no file, and the volume never went below its margin.
TEST_F(PostResultsPlugInTest, AReportStopsAtTheVolumesMarginByTheBytesItWrites) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "CarbonCopyPath", scratch.Path("copies")));
  const std::string body(300000, 'r');
  std::filesystem::create_directories(scratch.Path("storage"));
  CountedVolume counted({scratch.Path("storage"), scratch.Path("copies")}, 100 << 20,
                        FreeSpaceMargin(100 << 20) + body.size() * 3 / 2);
  reading = counted.Reading();
  Start();
  const ClientAnswer answer = SendLarge(body);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Overloaded buffer directory. Try again later.");
  EXPECT_THAT(FilesIn(Buffer()), IsEmpty());
  EXPECT_THAT(FilesIn(Buffer("TemporaryDir")), IsEmpty());
  EXPECT_THAT(FilesIn(scratch.Path("copies")), IsEmpty());
  EXPECT_GE(counted.LowestFreeBytes(), counted.Margin());
  EXPECT_EQ(room.PromisedBytes(), 0u);  // the refused request holds no room
  EXPECT_EQ(Send("POST", "small").status, 200);  // what is left still serves
}

}  // namespace

// The tree of the README ("Give it a parent"): a parent relay without a parent of its own and a
// child relay of the same deployment, each the real VYDRelay on a state root seeded as `make run`
// seeds one, the child knowing the parent by the README's settings over plain HTTP. The parent
// knows the child as no child relay of its own (the child's registration cannot reach the top),
// so it refuses the child's relay status; the child must keep delivering all the same. The child
// connects from its own loopback address (the source-address library), so that the parent tells
// it apart from an ordinary client on 127.0.0.1. Runs a little over a minute: the relay status is
// sent every minute, its shortest interval. A second test runs the child's reports through a parent
// that refuses every batch past the forwarders' give-up interval (scaled down), then takes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Where the child's connections leave from.
constexpr char kChildAddress[] = "127.0.0.11";
// How long a wait for the relay status may take: its minute, and a loaded machine's slack.
constexpr auto kRelayStatusWait = std::chrono::minutes(3);

// One relay of the pair: its scratch root, seeded, its port and its process once started.
struct PairRelay {
  ScratchDirectory root;
  std::uint16_t port = 0;
  std::optional<RelayProcess> process;

  std::string Path(const std::string& relative) const { return root.Path(relative); }
  std::string Log() const { return ReadFile(Path("logfile.txt")); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

void Set(const char* application, const char* module, const char* variable,
         const std::string& value, SettingStoreKind kind = kClientSettings) {
  ASSERT_TRUE(WriteConfigurationString(kind, application, module, variable, value));
}

// Seeds the root as `make run` does, on its own port, with the settings `more` writes.
template <class More>
void Seed(PairRelay& relay, const More& more) {
  const ScopedEnvironment root("VYD_ROOT", relay.root.Path());
  Set("Dazovevari Ruruvo", "GlobalOptions", "StoragePath", "server", kMachineSettings);
  Set("DididaririRaderi", "GlobalOptions", "StoragePath", "client", kMachineSettings);
  SeedDevelopmentMasthead();
  relay.port = FreePort();
  Set("VYDRelay", "HTTPServer", "PortNumber", std::to_string(relay.port));
  more();
}

// Runs the relay in the console with the source-address library, its connections leaving from
// `from`, and waits until it listens.
void Start(PairRelay& relay, const char* from) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const ScopedEnvironment root("VYD_ROOT", relay.root.Path());
  const ScopedEnvironment preload("LD_PRELOAD", std::string(SOURCE_ADDRESS_PRELOAD));
  const ScopedEnvironment source("VYD_TEST_SOURCE_ADDRESS", std::string(from));
  const ScopedEnvironment linkOrder(
      "ASAN_OPTIONS", std::string(sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                          "verify_asan_link_order=0");
  relay.process.emplace(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
  ASSERT_TRUE(relay.process->ReadOutputUntil("Listening on")) << relay.process->Output();
}

// One request from an ordinary client on 127.0.0.2, and the whole answer (the relay closes).
ClientAnswer Exchange(const PairRelay& relay, const std::string& request) {
  TestClient client(relay.port, "127.0.0.2");
  const timeval generous{120, 0};
  ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous);
  client.Send(request);
  return client.ReadAnswer();
}

std::string PostReport(const std::string& body) {
  return "POST /cgi-bin/qzenterprise/PostResults.exe HTTP/1.1\r\nHost: relay\r\nConnection: "
         "close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every report in the parent's buffer (each batch of the child's kept as a compressed container of
// its reports while the parent has no parent to forward them to), with how often.
std::map<std::string, int> ReportsAt(const PairRelay& parent) {
  std::map<std::string, int> counts;
  const std::string buffer = parent.Path("server/ZolverData/BufferDir");
  for (const std::string& folder : {buffer, buffer + "/ForwardingBufferDir"}) {
    for (const auto& [name, content] : FilesIn(folder)) {
      for (const std::string& report : Sections(ContainerContent(content))) {
        ++counts[report];
      }
    }
  }
  return counts;
}

// Waits (up to `patience`, looking every 100 ms) until the condition holds.
template <class Condition>
bool WaitUpTo(std::chrono::steady_clock::duration patience, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Posts the reports "{tag}-{i}" to the child; each must be answered 200.
void PostReports(const PairRelay& child, const std::string& tag, int count,
                 std::vector<std::string>& posted) {
  for (int i = 0; i < count; ++i) {
    const std::string report = "report " + tag + "-" + std::to_string(i);
    EXPECT_EQ(Exchange(child, PostReport(report)).status, 200) << report;
    posted.push_back(report);
  }
}

// Whether the parent holds each report once, and no other.
bool HoldsEachOnce(const PairRelay& parent, const std::vector<std::string>& posted) {
  std::map<std::string, int> expected;
  for (const std::string& report : posted) {
    expected[report] = 1;
  }
  return ReportsAt(parent) == expected;
}

// Seeds the pair of the README, the child knowing the parent by the README's settings and
// `more`, and starts both.
template <class More>
void StartPair(PairRelay& parent, PairRelay& child, const More& more) {
  Seed(parent, [] {});
  // One deployment: the child's development masthead comes from the parent's hierarchy.
  std::filesystem::copy(parent.Path("development-pki"), child.Path("development-pki"),
                        std::filesystem::copy_options::recursive);
  Seed(child, [&] {
    const std::string base = parent.BaseURL();
    Set("Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
        base + "/cgi-bin/qzenterprise/clientregister.exe");
    Set("VYDRelay", "PostResults", "ParentRelayURL", base + "/cgi-bin/qzenterprise/PostResults.exe");
    Set("VYDGather", "Comm", "ParentRelayURL", base + "/cgi-bin/qzenterprise/VYDGatherMirror.exe");
    Set("Relay", "Control", "Server1", base, kUnderscoredClientSettings);
    Set("VYDRelay", "UploadManager", "ParentRelayHost", base);
    Set("VYDRelay", "PostResults", "ResultTimeLimit", "1");
    more();
  });
  ASSERT_NO_FATAL_FAILURE(Start(parent, "127.0.0.10"));
  ASSERT_NO_FATAL_FAILURE(Start(child, kChildAddress));
}

// The child's reports posted before its relay status went up, and after the parent refused it,
// all reach the parent, each once; the refusal moves none of the child's roads to HTTPS. A
// registration through the child, which the parent cannot take for want of a parent of its own,
// is answered with the parent's 503.
TEST(ReadmeTreeTest, TheChildKeepsDeliveringPastItsRefusedRelayStatus) {
  PairRelay parent;
  PairRelay child;
  ASSERT_NO_FATAL_FAILURE(StartPair(parent, child, [] {
    Set("VYDRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "1");
  }));

  std::vector<std::string> posted;
  PostReports(child, "before", 5, posted);
  EXPECT_TRUE(WaitUpTo(std::chrono::minutes(2), [&] { return HoldsEachOnce(parent, posted); }))
      << child.Log();

  const ClientAnswer registration = Exchange(
      child, "GET /cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe&Body=0 "
             "HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(registration.status, 503) << registration.head << "\n" << registration.body;

  // The parent refused the child's relay status: the child names the cause, its own client not
  // registered up the tree, once, and no failed exchange.
  const std::string refused = "Relay status refused by the parent relay at " + parent.BaseURL() +
                              "/relay-status (403 Forbidden): it has no registration of a child "
                              "relay at this relay's address; this relay's own client has not "
                              "registered through it yet";
  ASSERT_TRUE(WaitUpTo(kRelayStatusWait, [&] {
    return child.Log().find(refused) != std::string::npos;
  })) << child.Log();

  PostReports(child, "after", 5, posted);
  EXPECT_TRUE(WaitUpTo(std::chrono::minutes(2), [&] { return HoldsEachOnce(parent, posted); }))
      << child.Log();
  const std::string log = child.Log();
  EXPECT_THAT(log, Not(HasSubstr("over HTTPS")));
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
  EXPECT_THAT(log, Not(HasSubstr("/relay-status failed")));
}

// A parent that refuses every batch for longer than the give-up interval (6 s here: the child's
// report URL names a path the parent does not serve, answered 405), then takes them (the path set
// right while the child runs): every report the child answered 200 meanwhile reaches the parent
// once, nothing is set aside in the child's Debug/, the child says once what a 405 usually means,
// and once intake refused reports for its full buffer, a report is answered 200 again within a
// minute of the parent's return.
TEST(ReadmeTreeTest, ReportsThroughAParentRefusingEveryBatchReachItOnceItTakesThem) {
  PairRelay parent;
  PairRelay child;
  ASSERT_NO_FATAL_FAILURE(StartPair(parent, child, [&] {
    Set("VYDRelay", "PostResults", "ParentRelayURL",
        parent.BaseURL() + "/cgi-bin/qzenterprise/PostResultz.exe");
    Set("VYDRelay", "PostResults", "PostTimeoutSeconds", "1");
    ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                         "BufferDirectoryMaxCount", 8));
  }));
  std::vector<std::string> answered;
  int refused = 0;
  const auto post = [&](const std::string& report) {
    const int status = Exchange(child, PostReport(report)).status;
    if (status == 200) {
      answered.push_back(report);
    } else {
      EXPECT_EQ(status, 503) << report;
      ++refused;
    }
    return status;
  };
  const auto outageEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 0; std::chrono::steady_clock::now() < outageEnd; ++i) {
    post("report during-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(refused, 0) << "the buffer of 8 files filled";
  EXPECT_TRUE(ReportsAt(parent).empty());
  {
    const ScopedEnvironment root("VYD_ROOT", child.root.Path());
    Set("VYDRelay", "PostResults", "ParentRelayURL",
        parent.BaseURL() + "/cgi-bin/qzenterprise/PostResults.exe");
  }
  const auto back = std::chrono::steady_clock::now();
  int tries = 0;
  while (post("report after-" + std::to_string(tries++)) != 200 &&
         std::chrono::steady_clock::now() - back < std::chrono::minutes(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::minutes(1));
  EXPECT_TRUE(WaitUpTo(std::chrono::minutes(2), [&] { return HoldsEachOnce(parent, answered); }))
      << child.Log();
  EXPECT_TRUE(FilesIn(child.Path("server/ZolverData/BufferDir/Debug")).empty());
  const std::string log = child.Log();
  const std::string road =
      "the parent refuses every batch and takes none (Unexpected HTTP response: 405";
  const std::size_t said = log.find(road);
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find(road, said + 1), std::string::npos) << "said once";
  EXPECT_THAT(log, HasSubstr("a 404 or 405 usually means a wrong path in the URL"));
  EXPECT_THAT(log, HasSubstr("PostResults: the report buffer is full: reports are answered 503"));
}

}  // namespace

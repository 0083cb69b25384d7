// The real VYDRelay under a flood of download targets from two child relays: what it holds while it
// takes them, and whether its gather loop still turns at its usual pace meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ResidentSize.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/integration/DownloadAnswers.h"
#include "tests/integration/RoadTestSupport.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::size_t kTargetsPerRequest = 1000;
constexpr std::size_t kRequestsPerSender = 200;
// The sites whose gathers the test asks for: one while the flood goes on, one as it ends.
const char* const kSites[] = {"askedduringtheflood", "askedattheendoftheflood"};

// A DownloadRequest of `count` new dynamic targets, each of the sender's own digest and URL.
std::string DownloadRequest(int sender, std::size_t first, std::size_t count) {
  std::string body = "0\n";
  char digest[41];
  for (std::size_t n = first; n < first + count; ++n) {
    std::snprintf(digest, sizeof digest, "%08zx%032x", n, sender);
    body += "aid=1,index=null,sha1=" + std::string(digest) + ",size=100,url=http%3a%2f%2fh%2f" +
            std::to_string(sender) + "%2f" + std::to_string(n) + "\n";
  }
  return "POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The URL of the n-th target of `sender` as DownloadRequest writes it, which the parent finds in
// the relay's requests.
std::string TargetURL(int sender, std::size_t n) {
  return "url=http%3a%2f%2fh%2f" + std::to_string(sender) + "%2f" + std::to_string(n) + "\n";
}

// The text with every byte but letters and digits percent-encoded, for a query.
std::string QueryValue(const std::string& text) {
  std::string encoded;
  char escape[4];
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      encoded += static_cast<char>(c);
    } else {
      std::snprintf(escape, sizeof escape, "%%%02x", c);
      encoded += escape;
    }
  }
  return encoded;
}

// The real VYDRelay on a scratch root as `make run` seeds one, its gather loop at its usual pace,
// whose parent is a fake that answers its DownloadRequests with every target in process (so that
// the relay fetches none) and every other request 404, noting when the gather of the asked site
// first reached it.
struct DownloadTargetFloodTest : ::testing::Test {
  DownloadTargetFloodTest() {
    port = SeedRelayRoot();
    EXPECT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                         parent.URL("")));
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                         parent.URL("/cgi-bin/qzenterprise/VYDGatherMirror.exe")));
    parent.SetResponder([this](const FakeRequest& request) -> std::optional<FakeReply> {
      if (request.RequestLine().starts_with("POST ")) {
        const std::lock_guard<std::mutex> hold(lock);
        for (const auto& [url, reached] : watched) {
          if (!reached && request.body.find(url) != std::string::npos) {
            watched[url] = std::chrono::steady_clock::now();
          }
        }
        return FakeReply::Answer(200, "OK",
                                 AvailableForEveryTarget(request.body, kDownloadInProcess));
      }
      const std::lock_guard<std::mutex> hold(lock);
      for (const char* site : kSites) {
        if (request.RequestLine().find(site) != std::string::npos) {
          gathersReached.emplace(site, std::chrono::steady_clock::now());
        }
      }
      return FakeReply::Answer(404, "Not Found");
    });
  }
  ~DownloadTargetFloodTest() override {
    if (relay) {
      relay->Signal(SIGTERM);
      EXPECT_EQ(relay->Finish(), 0);
    }
  }
  // Asks the relay to gather the site (of the parent's host, which it does not mirror yet) and
  // answers how long its gather took to reach the parent, or nothing when it never did.
  std::optional<std::chrono::milliseconds> GatherTime(const char* site) {
    const auto asked = std::chrono::steady_clock::now();
    TestClient asker(port, "127.0.0.3");
    asker.Send("GET /cgi-bin/qzenterprise/VYDGatherMirror.exe?url=" +
               QueryValue(parent.URL(std::string("/sites/") + site)) +
               " HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(asker.ReadAnswer().status, 200);
    std::optional<std::chrono::steady_clock::time_point> reached;
    WaitFor([&] {
      const std::lock_guard<std::mutex> hold(lock);
      const auto found = gathersReached.find(site);
      if (found != gathersReached.end()) {
        reached = found->second;
      }
      return reached.has_value();
    });
    if (!reached) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(*reached - asked);
  }

  const ScratchDirectory scratch;
  FakeParentServer parent;
  std::uint16_t port = 0;
  OwnClientReceiver ownClient;
  std::optional<RelayProcess> relay;
  std::mutex lock;
  // When the gather of each site first reached the parent.
  std::map<std::string, std::chrono::steady_clock::time_point> gathersReached;
  // The target URLs the test watches for, with when a DownloadRequest first brought each.
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> watched;
};

// 400,000 new targets from two child relays at once, each as fast as the relay answers: the
// relay's resident size rises by some tens of megabytes at most, every request is answered 200 or
// 503, and a gather asked while the flood goes on reaches the parent within a few passes of the
// loop (a pass waits 3 s when no download runs), as without the flood.
TEST_F(DownloadTargetFloodTest, TargetsFromTwoAddressesLeaveMemoryBoundedAndGathersOnTime) {
  ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << ReadFile(scratch.Path("logfile.txt"));
  const int pid = relay->ProcessId();
  static_cast<void>(ResetPeakResidentBytes(pid));
  const std::uint64_t before = StatusBytes("VmRSS", pid);
  ASSERT_NE(before, UINT64_MAX);

  std::mutex statusLock;
  std::map<int, std::size_t> statuses;
  std::atomic<std::size_t> answered{0};
  const auto sender = [&](int number, const char* from) {
    for (std::size_t n = 0; n < kRequestsPerSender; ++n) {
      TestClient client(port, from);
      client.Send(DownloadRequest(number, n * kTargetsPerRequest, kTargetsPerRequest));
      const int status = client.ReadAnswer().status;
      const std::lock_guard<std::mutex> hold(statusLock);
      ++statuses[status];
      ++answered;
    }
  };
  // Two addresses of separate networks, as the relay's shares tell them apart.
  std::thread first(sender, 1, "127.0.0.2");
  std::thread second(sender, 2, "127.1.0.2");
  ASSERT_TRUE(WaitFor([&] { return answered >= 20; }));
  const std::size_t answeredWhenAsked = answered;
  const std::optional<std::chrono::milliseconds> during = GatherTime(kSites[0]);
  first.join();
  second.join();
  const std::optional<std::chrono::milliseconds> atTheEnd = GatherTime(kSites[1]);

  EXPECT_LT(answeredWhenAsked, 2 * kRequestsPerSender) << "the flood was over when asked";
  ASSERT_TRUE(during.has_value()) << "the gather asked during the flood never began";
  EXPECT_LT(*during, std::chrono::seconds(15));
  ASSERT_TRUE(atTheEnd.has_value()) << "the gather asked at the end of the flood never began";
  EXPECT_LT(*atTheEnd, std::chrono::seconds(15));
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " answered " << status;
  }
  EXPECT_GT(statuses[200], 0u);
  if (kResidentSizeIsOurs) {
    const std::uint64_t peak = StatusBytes("VmHWM", pid);
    EXPECT_LT(peak, before + 48 * kMiB) << "peak " << peak << ", before " << before;
  }
}

// 64 addresses of one /24 post DownloadRequests back to back, holding the waiting targets at their
// bound, while a child relay of another /24 posts a small request every 2 s: each of its requests
// answered 200 reaches the parent within a few passes of the loop (a pass waits 3 s when no
// download runs), as the round takes the waiting requests in turns by network. Taken in turns by
// address, its requests waited behind the flood's 64 addresses (some 13 passes each). A request
// of the child that found the relay too busy to answer it within the client's 10 s is not judged.
TEST_F(DownloadTargetFloodTest, AnHonestChildsTargetsReachTheParentDuringAFloodOfOneNetwork) {
  constexpr int kFlooders = 64;
  constexpr std::size_t kFloodTargets = 180;
  constexpr int kChild = 9999;
  constexpr std::size_t kChildRequests = 5;
  constexpr std::size_t kChildTargets = 10;
  for (std::size_t n = 0; n < kChildRequests * kChildTargets; ++n) {
    watched[TargetURL(kChild, n)];
  }
  ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << ReadFile(scratch.Path("logfile.txt"));

  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> flood;
  for (int flooder = 1; flooder <= kFlooders; ++flooder) {
    flood.emplace_back([&, flooder] {
      const std::string from = "127.5.0." + std::to_string(flooder);
      for (std::size_t n = 0; flooding; ++n) {
        TestClient client(port, from.c_str());
        client.Send(DownloadRequest(flooder, n * kFloodTargets, kFloodTargets));
        refused += client.ReadAnswer().status == 503;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return refused >= 100; })) << "the flood never met its bound";
  // The child's requests, each with when its answer came (none when it was not answered 200).
  std::vector<std::optional<std::chrono::steady_clock::time_point>> answered;
  for (std::size_t request = 0; request < kChildRequests; ++request) {
    const auto sent = std::chrono::steady_clock::now();
    TestClient child(port, "127.6.0.2");
    child.Send(DownloadRequest(kChild, request * kChildTargets, kChildTargets));
    answered.push_back(child.ReadAnswer().status == 200
                           ? std::optional(std::chrono::steady_clock::now())
                           : std::nullopt);
    std::this_thread::sleep_until(sent + std::chrono::seconds(2));
  }
  // When the last target of the request reached the parent, or nothing while one has not.
  const auto reached = [&](std::size_t request) {
    const std::lock_guard<std::mutex> hold(lock);
    std::optional<std::chrono::steady_clock::time_point> last;
    for (std::size_t n = request * kChildTargets; n < (request + 1) * kChildTargets; ++n) {
      const std::optional<std::chrono::steady_clock::time_point> at = watched[TargetURL(kChild, n)];
      if (!at) {
        return at;
      }
      last = std::max(last.value_or(*at), *at);
    }
    return last;
  };
  // The flood goes on until every answered request reached the parent, 20 s at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t request = 0; request < kChildRequests; ++request) {
    while (answered[request] && !reached(request) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  flooding = false;
  for (std::thread& flooder : flood) {
    flooder.join();
  }
  std::size_t answered200 = 0;
  for (std::size_t request = 0; request < kChildRequests; ++request) {
    if (!answered[request]) {
      continue;
    }
    ++answered200;
    const std::optional<std::chrono::steady_clock::time_point> at = reached(request);
    ASSERT_TRUE(at.has_value()) << "request " << request
                                << " answered 200 never reached the parent";
    EXPECT_LT(*at - *answered[request], std::chrono::seconds(20)) << "request " << request;
  }
  EXPECT_GE(answered200, kChildRequests / 2) << "the child was answered 200 too seldom to judge";
}

}  // namespace

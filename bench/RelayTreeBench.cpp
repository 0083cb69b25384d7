#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/TreeLoadClients.h"
#include "tests/integration/DownloadAnswers.h"
#include "tests/integration/RelayTree.h"

// The tree under load: the fake root, the parent relay P and the child relays C1 and C2 of the
// tree suite (each the real VYDRelay under an account of its own, batching reports up to 1 MiB at
// the service's default ResultTimeLimit of 3 s, a full batch followed at once by the next), and a
// process of ordinary clients (127.0.0.20 and up, under the clients' account). The clients first
// ask each child for one 1 MB dynamic download, which each child fetches from P and P from the
// root, and wait until C1, C2 and P serve it. Then for 60 s, 16 keep-alive clients per child post
// unique 10 KB reports (property answers that compress to about a third) one after the other, and
// 4 clients per relay fetch the cached download one after the other. Printed for P, C1 and C2:
// - reports accepted per second: answered 200 to the clients (for P, what its children forwarded
//   to it), the refusals (503, or 500 once the relay's parent failed) and the p99 POST latency;
// - reports forwarded per second: the relay's accepted reports over the span from the load's start
//   until its report buffer last held one, with the p99 delay from a POST to the root;
// - downloads served per second: whole 1 MB answers, their bytes per second and p99 latency.
// P's forwarded reports per second over what it accepted per second (what its children forwarded,
// over the span until the later of them ended) is printed too: a parent keeps up with its
// children's backlog when it is at least 0.9. P's span ends after its children's by the wait of
// its last partial batch (up to ResultTimeLimit) whatever its pace, so the load runs long enough
// for that wait to stay within 5% of it; a 10 s load read 0.8 for a parent that lost and repeated
// nothing. A child that P's full buffer asked to wait (Retry-After: 10) may end up to that wait
// after its sibling: the children's rates, each over its own span, summed, would count P's idle
// wait for it against P (0.90 for a P that took each post at once).
// Exits 1 unless every report answered 200 reaches the root exactly once, every download
// arrives byte for byte and P forwards at least 0.9 of what it accepts per second; also when the
// tree does not start or the warm-up fails. Without root (each relay runs under an account of its
// own) it says so and measures nothing.

namespace {

constexpr std::size_t kDownloadBytes = 1024 * 1024;
constexpr double kLoadSeconds = 60;
constexpr double kFloorForwardedToAccepted = 0.9;
// The service's default, in place of the tree suite's 1 s.
constexpr const char* kDefaultResultTimeLimit = "3";
// Bounds within `make bench`'s three minutes: a start of about 7 s, a warm-up of at most 30 s, the
// load, and a drain of at most 60 s.
constexpr std::int64_t kDrainNanoseconds = 60'000'000'000;

// The relays' processes, for a SIGTERM from `make bench`'s timeout: they are killed before this
// process ends, so no relay outlives the driver.
pid_t relayPids[3] = {0, 0, 0};
pid_t clientsPid = 0;

void KillAndExit(int) {
  for (const pid_t pid : relayPids) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
  if (clientsPid > 0) {
    ::kill(clientsPid, SIGKILL);
  }
  ::_exit(1);
}

// The clients' process: forked before any thread starts, it reads the plan from `in` (to its
// end), takes the clients' account, runs the plan and writes the result to `out`.
[[noreturn]] void RunClientsProcess(int in, int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  std::string text;
  if (ReadToEnd(in, text, 1 << 20) != 0 || text.empty()) {
    ::_exit(0);  // the driver ended before the tree ran
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(kTreeClientAccount) != 0 ||
      ::setuid(kTreeClientAccount) != 0) {
    ::_exit(2);
  }
  TreeLoadResult result;
  try {
    result = RunTreeLoadClients(ParseTreeLoadPlan(text));
  } catch (const std::exception& error) {
    result.warmFailure = error.what();
  }
  const std::string bytes = FormatTreeLoadResult(result);
  ::_exit(WriteAll(out, bytes.data(), bytes.size()) == 0 ? 0 : 2);
}

// What the root saw of the reports: for each id, how often and when it first arrived
// (CLOCK_MONOTONIC nanoseconds); and how often it served the download.
struct RootTally {
  std::mutex lock;
  std::map<std::string, std::pair<int, std::int64_t>> reports;
  int downloadsServed = 0;
  int downloadRequests = 0;
  int batches = 0;  // P's batches
  std::int64_t lastArrival = 0;
};

// The figures of reports forwarded by one relay: how many of its reports reached the root, and
// the p99 delay from their POST to their arrival there.
struct Forwarded {
  std::uint64_t count = 0;
  double p99DelaySeconds = 0;
};

Forwarded ForwardedBy(const std::vector<std::string>& prefixes, const TreeLoadResult& result,
                      RootTally& root) {
  Forwarded forwarded;
  std::vector<double> delays;
  const std::lock_guard<std::mutex> hold(root.lock);
  for (const auto& [id, posted] : result.accepted) {
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return id.starts_with(prefix); })) {
      continue;
    }
    const auto found = root.reports.find(id);
    if (found != root.reports.end()) {
      delays.push_back(static_cast<double>(found->second.second - posted) / 1e9);
      ++forwarded.count;
    }
  }
  forwarded.p99DelaySeconds = TreeLoadPercentile(delays, 0.99);
  return forwarded;
}

// Whether any of the relay's report buffer folders holds a file (names only: the contents would
// cost the relays the disk and CPU the driver measures).
bool HoldsReport(const TreeRelay& relay) {
  for (const std::string& folder : BufferFolders(relay)) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end;
         !error && entry != end; entry.increment(error)) {
      if (entry->is_regular_file(error)) {
        return true;
      }
    }
  }
  return false;
}

// Looks at each relay's report buffer every 100 ms and notes the last time it held a report:
// once the drain is over, when the relay had handed its last report on.
class BufferWatch {
 public:
  explicit BufferWatch(std::vector<TreeRelay*> relays)
      : relays_(std::move(relays)), lastHeld_(relays_.size(), 0), thread_([this] { Run(); }) {}
  ~BufferWatch() { Stop(); }

  void Stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::int64_t LastHeld(std::size_t relay) const { return lastHeld_[relay]; }

 private:
  void Run() {
    while (running_) {
      for (std::size_t i = 0; i < relays_.size(); ++i) {
        if (HoldsReport(*relays_[i])) {
          lastHeld_[i] = TreeLoadNow();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<TreeRelay*> relays_;
  std::vector<std::int64_t> lastHeld_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The load's shape: the defaults, or "--report-clients=N", "--download-clients=N" and
// "--seconds=S" to look for a relay's limit by hand.
struct Shape {
  int reportClients = 16;
  int downloadClients = 4;
  double seconds = kLoadSeconds;
};

Shape ReadShape(int argc, char** argv) {
  Shape shape;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string value = argument.substr(argument.find('=') + 1);
    if (argument.starts_with("--report-clients=")) {
      shape.reportClients = std::stoi(value);
    } else if (argument.starts_with("--download-clients=")) {
      shape.downloadClients = std::stoi(value);
    } else if (argument.starts_with("--seconds=")) {
      shape.seconds = std::stod(value);
    } else {
      throw std::invalid_argument("unknown argument " + argument);
    }
  }
  return shape;
}

int RunBench(const Shape& shape, HandleHolder toClients, int fromClients) {
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  StartOpenSSLForTest();
  const std::string download = TreeLoadDownloadBytes(kDownloadBytes);
  const OpenSSLHashValue sha1 = HashBytes(EVP_sha1(), UText<UTF8>(download));
  const std::string downloadPath = "/qzmirror/downloads/sha1/" + sha1.ToHexStdString();

  RelayTree tree;
  RootTally root;
  tree.SetRootResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::string line = request.RequestLine();
    if (line.starts_with("POST /cgi-bin/qzenterprise/PostResults.exe")) {
      const std::int64_t now = TreeLoadNow();
      std::vector<std::string> reports;
      CollectReports(request.body, reports);
      const std::lock_guard<std::mutex> hold(root.lock);
      ++root.batches;
      root.lastArrival = reports.empty() ? root.lastArrival : now;
      for (const std::string& report : reports) {
        auto& [count, first] = root.reports[report.substr(0, report.find(' ') + 1)];
        first = count++ == 0 ? now : first;
      }
      return std::nullopt;  // the tree's root answers it (200, status 1)
    }
    if (line.starts_with("POST /DownloadRequest ")) {
      const std::string reply = AvailableForEveryTarget(request.body);
      const std::lock_guard<std::mutex> hold(root.lock);
      ++root.downloadRequests;
      return FakeReply::Answer(200, "OK", reply);
    }
    if (line == "GET " + downloadPath + " HTTP/1.1") {
      const std::lock_guard<std::mutex> hold(root.lock);
      ++root.downloadsServed;
      return FakeReply::Answer(200, "OK", download);
    }
    return std::nullopt;
  });
  const std::int64_t started = TreeLoadNow();
  try {
    // The tree suite's relays log verbosely; under load the relays log as they would in service.
    tree.Start([](TreeRelay&) {
      WriteConfigurationString(kClientSettings, "VYDRelay", "Log", "Verbose", "0");
      WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ResultTimeLimit",
                               kDefaultResultTimeLimit);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "FAULT: the tree did not start: %s\n", error.what());
    return 1;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    relayPids[i] = tree.Relays()[i]->pid;
  }
  std::printf("RelayTreeBench: the tree started in %.1f s\n",
              static_cast<double>(TreeLoadNow() - started) / 1e9);

  TreeLoadPlan plan;
  for (TreeRelay* relay : tree.Relays()) {
    plan.relays.push_back({relay->name, relay->address, relay->port, relay != &tree.P()});
  }
  plan.downloadPath = downloadPath;
  plan.downloadBytes = kDownloadBytes;
  plan.loadSeconds = shape.seconds;
  plan.reportClientsPerRelay = shape.reportClients;
  plan.downloadClientsPerRelay = shape.downloadClients;
  StringReceiver bodyReceiver(plan.downloadRequestBody);
  WriteDownloadRequestTargets(
      {DownloadRequestTarget::Dynamic(0, sha1, kDownloadBytes,
                                      UText<UTF8>(tree.Root().URL("/files/tree-bench.bin")))},
      bodyReceiver);
  BufferWatch buffers(tree.Relays());
  const std::string planText = FormatTreeLoadPlan(plan);
  if (WriteAll(toClients.Get(), planText.data(), planText.size()) != 0) {
    std::fprintf(stderr, "FAULT: the clients' process went away\n");
    return 1;
  }
  toClients = HandleHolder();  // the end of the plan
  std::string resultText;
  ReadToEnd(fromClients, resultText, std::size_t{1} << 30);
  int status = 0;
  ::waitpid(clientsPid, &status, 0);
  clientsPid = 0;
  const TreeLoadResult result = ParseTreeLoadResult(resultText);
  if (!result.warmed) {
    std::fprintf(stderr, "FAULT: the warm-up failed: %s (clients' exit status %d)\n",
                 result.warmFailure.c_str(), status);
    return 1;
  }

  // The drain: every accepted report at the root, or the deadline.
  std::map<std::string, int> expected;
  for (const auto& [id, posted] : result.accepted) {
    ++expected[id];
  }
  const std::int64_t drainDeadline = TreeLoadNow() + kDrainNanoseconds;
  const auto allArrived = [&] {
    const std::lock_guard<std::mutex> hold(root.lock);
    return std::all_of(expected.begin(), expected.end(),
                       [&](const auto& entry) { return root.reports.count(entry.first) != 0; });
  };
  // The root notes its requests before its responder tallies them: looked at every 100 ms.
  while (!allArrived() && TreeLoadNow() < drainDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double drained =
      root.lastArrival == 0 ? 0 : static_cast<double>(root.lastArrival - result.loadEnd) / 1e9;
  // The buffers empty at the last arrival at the latest; one more look after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  buffers.Stop();

  bool fault = false;
  std::size_t lost = 0;
  std::size_t repeated = 0;
  std::size_t unanswered = 0;
  {
    const std::lock_guard<std::mutex> hold(root.lock);
    for (const auto& [id, times] : expected) {
      const auto found = root.reports.find(id);
      lost += found == root.reports.end() ? 1 : 0;
      repeated += times > 1 || (found != root.reports.end() && found->second.first > 1) ? 1 : 0;
    }
    for (const auto& [id, arrival] : root.reports) {
      unanswered += expected.count(id) == 0 && id.find('-') != std::string::npos ? 1 : 0;
    }
  }

  const double window = static_cast<double>(result.loadEnd - result.loadStart) / 1e9;
  std::printf("RelayTreeBench: %zu-byte reports from %d clients per child, the %zu-byte download "
              "from %d clients per relay, for %.1f s; the root served the download %d times "
              "(DownloadRequest %d times); the tree's relays batch reports every %s s "
              "(ResultTimeLimit) up to 1 MiB (ResultSizeLimit), a full batch followed at once\n",
              plan.reportBytes, shape.reportClients, kDownloadBytes, shape.downloadClients,
              window, root.downloadsServed, root.downloadRequests, kDefaultResultTimeLimit);
  std::printf("%-4s %12s %9s %10s %12s %10s %12s %10s %10s %10s\n", "", "accepted/s", "refused/s",
              "POST p99", "forwarded/s", "to root", "downloads/s", "MB/s", "GET p99", "wrong");
  std::map<std::string, TreeLoadFigures> byName;
  for (const TreeLoadFigures& figures : result.relays) {
    byName[figures.name] = figures;
  }
  // A relay forwarded its accepted reports from the load's start until its buffer held none.
  std::vector<double> forwardedPerSecond(3);
  std::vector<double> spans(3);
  std::vector<Forwarded> forwarded(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& name = tree.Relays()[i]->name;
    forwarded[i] = ForwardedBy(name == "P" ? std::vector<std::string>{"C1-", "C2-"}
                                           : std::vector<std::string>{name + "-"},
                               result, root);
    const double span =
        static_cast<double>(std::max(buffers.LastHeld(i), result.loadEnd) - result.loadStart) /
        1e9;
    forwardedPerSecond[i] = static_cast<double>(forwarded[i].count) / span;
    spans[i] = span;
  }
  // P accepts what its children forward, over the span until the later of them ends: a child that
  // ends later (its parent asked it to wait, Retry-After) spreads what P takes over its span, not
  // over its sibling's.
  const double acceptedByP = static_cast<double>(forwarded[1].count + forwarded[2].count) /
                             std::max(spans[1], spans[2]);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& name = tree.Relays()[i]->name;
    const TreeLoadFigures& f = byName[name];
    const double accepted =
        i == 0 ? acceptedByP : static_cast<double>(f.reportsAccepted) / window;
    // No client posts to P: its refusals and POST latency are its children's to see.
    char refused[32] = "-";
    char latency[32] = "-";
    if (i != 0) {
      std::snprintf(refused, sizeof refused, "%.1f",
                    static_cast<double>(f.reportsRefused) / window);
      std::snprintf(latency, sizeof latency, "%.1fms", f.reportP99Microseconds / 1e3);
    }
    std::printf("%-4s %12.0f %9s %10s %12.0f %8.2f s %12.1f %10.1f %8.1fms %10llu\n",
                name.c_str(), accepted, refused, latency, forwardedPerSecond[i],
                forwarded[i].p99DelaySeconds, static_cast<double>(f.downloads) / window,
                static_cast<double>(f.downloadBytes) / 1e6 / window,
                f.downloadP99Microseconds / 1e3,
                static_cast<unsigned long long>(f.wrongDownloads));
    if (f.wrongDownloads != 0) {
      std::fprintf(stderr, "FAULT: %s served %llu downloads that were not the file\n",
                   name.c_str(), static_cast<unsigned long long>(f.wrongDownloads));
      fault = true;
    }
    if (f.downloads == 0 && shape.downloadClients > 0) {
      std::fprintf(stderr, "FAULT: %s served no download under load\n", name.c_str());
      fault = true;
    }
  }
  const double forwardedToAccepted = acceptedByP > 0 ? forwardedPerSecond[0] / acceptedByP : 0;
  std::printf("RelayTreeBench: %zu reports accepted, the last at the root %.1f s after the load, "
              "in %d batches of P; P forwarded %.2f of what it accepted per second; lost %zu, "
              "received more than once %zu, unanswered but delivered %zu\n",
              expected.size(), drained, root.batches, forwardedToAccepted, lost, repeated,
              unanswered);
  if (forwardedToAccepted < kFloorForwardedToAccepted) {
    std::fprintf(stderr, "FAULT: P forwarded %.2f of what it accepted per second, below %.1f\n",
                 forwardedToAccepted, kFloorForwardedToAccepted);
    fault = true;
  }
  if (lost != 0 || repeated != 0) {
    std::fprintf(stderr,
                 "FAULT: %zu reports not at the root a minute after the load, %zu received more "
                 "than once\n",
                 lost, repeated);
    fault = true;
  }
  if (expected.empty()) {
    std::fprintf(stderr, "FAULT: no report was accepted\n");
    fault = true;
  }
  for (const std::string& failure : result.failures) {
    std::fprintf(stderr, "FAULT: %s\n", failure.c_str());
    fault = true;
  }
  std::fflush(stdout);
  return fault ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  try {
    shape = ReadShape(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "RelayTreeBench: %s\n", error.what());
    return 2;
  }
  if (const std::optional<std::string> why = RelayTree::Unavailable()) {
    std::printf("RelayTreeBench: skipped: %s\n", why->c_str());
    return 0;
  }
  // The clients' process starts while this one has a single thread.
  HandleHolder planRead;
  HandleHolder planWrite;
  HandleHolder resultRead;
  HandleHolder resultWrite;
  try {
    MakePipe(planRead, planWrite);
    MakePipe(resultRead, resultWrite);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "no pipe: %s\n", error.what());
    return 1;
  }
  clientsPid = ::fork();
  if (clientsPid == 0) {
    planWrite = HandleHolder();
    resultRead = HandleHolder();
    RunClientsProcess(planRead.Get(), resultWrite.Get());
  }
  planRead = HandleHolder();
  resultWrite = HandleHolder();
  if (clientsPid < 0) {
    std::fprintf(stderr, "cannot start the clients' process\n");
    return 1;
  }
  struct sigaction action{};
  action.sa_handler = KillAndExit;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  const int status = RunBench(shape, std::move(planWrite), resultRead.Get());
  if (clientsPid > 0) {
    ::kill(clientsPid, SIGKILL);
    ::waitpid(clientsPid, nullptr, 0);
  }
  return status;
}

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/ReportSettings.h"
#include "Relay/ReportUpload/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/PostResultsPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Relay/BatchReports.h"
#include "tests/fakes/ScratchDirectory.h"

// Report intake under load: the post-results plug-in under the real server in this process, its
// forwarders posting to a fake parent on the loopback, and 50, 200 or 500 keep-alive clients each
// posting unique reports of 1 KB, 10 KB or 100 KB one after the other for 2 s; batches of up to
// 4 MB each second. Printed for each:
// reports accepted per second, 503 answers per second by kind (the plug-in's "Overloaded buffer
// directory. Try again later." or the server's "Server too busy" beyond the thread limit), reports
// and bytes the parent received per second, the 50th and 99th percentile POST latency, and the
// delay from a report's POST to its arrival at the parent. After the clients stop, the driver
// waits for the buffers to drain; every report answered 200 must have reached the parent exactly
// once. With 1 KB reports from 50 clients the driver first measures, on the same volume, this
// disk's ceiling for durable report files: groups of 50 files of 1 KB written, made durable by
// one syncfs, then renamed into place, for 2 s (what intake's group commits do at best, without
// the server). The floor is a ratio to it measured in the same run: with 1 KB reports from 50
// clients intake accepts at least half the ceiling. The machine's durable 50 KB appends per second
// (write, fdatasync) are printed beside it for the record: each report keeps a file of its own, so
// intake stays near twice the appends, whatever they are. The driver exits 1 below the floor or on
// any loss.

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPostSeconds = 2;
constexpr double kFloorCeilingRatio = 0.5;
constexpr double kAppendSeconds = 2;
constexpr std::size_t kAppendBytes = 50 * 1024;
constexpr double kCeilingSeconds = 2;
constexpr int kCeilingGroup = 50;
constexpr std::size_t kCeilingFileBytes = 1024;
constexpr auto kDrainLimit = std::chrono::seconds(20);
const std::string kOverloaded = "Overloaded buffer directory. Try again later.";
const std::string kTooBusy = "Server too busy";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What every client notes, under one lock.
struct Tally {
  std::mutex lock;
  std::map<std::string, Clock::time_point> accepted;  // report id -> when it was posted
  std::vector<double> latencies;                      // microseconds
  std::uint64_t overloaded = 0;
  std::uint64_t tooBusy = 0;
  std::string failure;
};

// Durable appends of 50 KB per second to a new file at `path`: each written and fdatasynced
// before the next, for kAppendSeconds.
double DurableAppendsPerSecond(const std::string& path) {
  const HandleHolder file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (file.Get() < 0) {
    return 0;
  }
  const std::string block(kAppendBytes, 'a');
  const Clock::time_point start = Clock::now();
  std::uint64_t appends = 0;
  while (Since(start) < kAppendSeconds) {
    if (::write(file.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(file.Get()) != 0) {
      return 0;
    }
    ++appends;
  }
  const double perSecond = static_cast<double>(appends) / Since(start);
  ::unlink(path.c_str());
  return perSecond;
}

// This disk's ceiling for durable report files per second, in a new folder `path`: groups of
// kCeilingGroup files of kCeilingFileBytes, each written and closed, one syncfs for the group,
// then each renamed into place, for kCeilingSeconds. 0 when a step fails.
double DurableReportFilesPerSecond(const std::string& path) {
  const std::string written = path + "/written";
  const std::string placed = path + "/placed";
  if (::mkdir(path.c_str(), 0700) != 0 || ::mkdir(written.c_str(), 0700) != 0 ||
      ::mkdir(placed.c_str(), 0700) != 0) {
    return 0;
  }
  const HandleHolder volume(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string block(kCeilingFileBytes, 'r');
  const Clock::time_point start = Clock::now();
  std::uint64_t files = 0;
  while (volume.Get() >= 0 && Since(start) < kCeilingSeconds) {
    bool failed = false;
    for (int i = 0; i < kCeilingGroup && !failed; ++i) {
      const std::string name = written + "/" + std::to_string(files + i);
      const HandleHolder file(
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      failed = file.Get() < 0 ||
               ::write(file.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size());
    }
    failed = failed || ::syncfs(volume.Get()) != 0;
    for (int i = 0; i < kCeilingGroup && !failed; ++i) {
      const std::string name = std::to_string(files + i);
      failed = ::rename((written + "/" + name).c_str(), (placed + "/" + name).c_str()) != 0;
    }
    if (failed) {
      files = 0;
      break;
    }
    files += kCeilingGroup;
  }
  const double perSecond = static_cast<double>(files) / Since(start);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return perSecond;
}

// One keep-alive client posting reports "{client}-{n} " padded to `bytes`.
void RunClient(int client, std::uint16_t port, std::size_t bytes, Clock::time_point end,
               Tally& tally) {
  HandleHolder socket = ConnectFrom("127.0.0.2", port, 30);
  std::string pending;
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string id = std::to_string(client) + "-" + std::to_string(n) + " ";
    std::string report = id;
    report.resize(bytes, 'r');
    const std::string request =
        "POST /cgi-bin/qzenterprise/PostResults.exe HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
        std::to_string(report.size()) + "\r\n\r\n" + report;
    const Clock::time_point asked = Clock::now();
    if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      socket = ConnectFrom("127.0.0.2", port, 30);  // the server closed after a refusal
      pending.clear();
      continue;
    }
    std::string head;
    std::string body;
    if (!ReadAnswer(socket.Get(), pending, head, body)) {
      const std::lock_guard<std::mutex> hold(tally.lock);
      tally.failure = "a connection ended without an answer";
      return;
    }
    const double latency = std::chrono::duration<double, std::micro>(Clock::now() - asked).count();
    const std::string status = head.substr(9, 3);
    const bool closes = head.find("Connection: close") != std::string::npos;
    {
      const std::lock_guard<std::mutex> hold(tally.lock);
      tally.latencies.push_back(latency);
      if (status == "200") {
        tally.accepted.emplace(id, asked);
      } else if (status == "503" && body == kOverloaded) {
        ++tally.overloaded;
      } else if (status == "503" && body.find(kTooBusy) != std::string::npos) {
        ++tally.tooBusy;
      } else {
        tally.failure = "an answer " + status + " " + body;
        return;
      }
    }
    if (closes) {
      socket = ConnectFrom("127.0.0.2", port, 30);
      pending.clear();
    }
  }
}

void PostResultsLoad(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const int clientCount = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const ScratchDirectory scratch;
    const bool ratioCase = bytes == 1024 && clientCount == 50;
    FakeParentServer parent;
    parent.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"}));
    WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath",
                             scratch.Path("storage"));
    WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ParentRelayURL",
                             parent.URL("/cgi-bin/qzenterprise/PostResults.exe"));
    WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ResultTimeLimit", "1");
    WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", "ResultSizeLimit",
                             std::to_string(4 << 20));
    // Measured after the settings are written: their reads are the steady ones by the time the
    // clients start, as on a relay that has been running (a settings file changed within the
    // last two seconds is read again at every look).
    const double appendsPerSecond = ratioCase ? DurableAppendsPerSecond(scratch.Path("appends")) : 0;
    const double ceilingPerSecond =
        ratioCase ? DurableReportFilesPerSecond(scratch.Path("ceiling")) : 0;
    ReportSettings options;
    BufferDirectoryUsage usage;
    QueryResultQueue results;
    HTTPRequester requester;
    PlugInRegistry registry;
    registry.Register(std::make_unique<PostResultsPlugIn>(usage, requester, options, results,
                                                          [] { return AutoX509(); }));
    HTTPServerConfiguration configuration("VYDRelay");
    configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
    configuration.PortNumber = 0;
    configuration.BindAddressList = "127.0.0.1";
    configuration.MaxConnections = 2048;
    Event stop;
    HTTPServer server(configuration, registry, stop);
    std::thread pump([&] { server.PumpSockets(); });

    // The parent's arrivals, decoded as they come.
    Tally tally;
    std::map<std::string, int> received;
    std::vector<double> delays;  // seconds
    std::uint64_t receivedBytes = 0;
    std::size_t seen = 0;
    const auto takeArrivals = [&] {
      const std::vector<FakeRequest> requests = parent.Requests();
      for (; seen < requests.size(); ++seen) {
        const Clock::time_point now = Clock::now();
        for (const std::string& report :
             ReportsInBatch(requests[seen].body)) {
          const std::string id = report.substr(0, report.find(' ') + 1);
          ++received[id];
          receivedBytes += report.size();
          const std::lock_guard<std::mutex> hold(tally.lock);
          const auto posted = tally.accepted.find(id);
          if (posted != tally.accepted.end()) {
            delays.push_back(std::chrono::duration<double>(now - posted->second).count());
          }
        }
      }
    };
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        takeArrivals();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(kPostSeconds));
    {
      std::vector<std::thread> threads;
      for (int c = 0; c < clientCount; ++c) {
        threads.emplace_back([&, c] {
          try {
            RunClient(c, server.PortForTest(), bytes, end, tally);
          } catch (const std::exception& error) {
            const std::lock_guard<std::mutex> hold(tally.lock);
            tally.failure = error.what();
          }
        });
      }
      for (std::thread& thread : threads) {
        thread.join();
      }
    }
    const double postSeconds = Since(start);
    const Clock::time_point drainUntil = Clock::now() + kDrainLimit;
    for (;;) {
      std::size_t arrived;
      {
        const std::lock_guard<std::mutex> hold(tally.lock);
        arrived = 0;
        for (const auto& [id, posted] : tally.accepted) {
          arrived += received.count(id) > 0 ? 1 : 0;
        }
        if (arrived == tally.accepted.size() || Clock::now() >= drainUntil) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double allSeconds = Since(start);
    watching = false;
    watcher.join();
    takeArrivals();
    stop.Set();
    pump.join();

    std::size_t lost = 0;
    std::size_t repeated = 0;
    for (const auto& [id, posted] : tally.accepted) {
      const auto found = received.find(id);
      lost += found == received.end() ? 1 : 0;
      repeated += found != received.end() && found->second > 1 ? 1 : 0;
    }
    std::sort(tally.latencies.begin(), tally.latencies.end());
    std::sort(delays.begin(), delays.end());
    const auto percentile = [](const std::vector<double>& values, int p) {
      return values.empty() ? 0.0 : values[values.size() * static_cast<std::size_t>(p) / 100];
    };
    const double acceptedPerSecond = static_cast<double>(tally.accepted.size()) / postSeconds;
    std::uint64_t receivedReports = 0;
    for (const auto& [id, count] : received) {
      receivedReports += static_cast<std::uint64_t>(count);
    }
    state.counters["accepted_per_s"] = acceptedPerSecond;
    std::printf(
        "PostResultsLoad: %zu-byte reports, %d clients: %.0f accepted/s; 503/s: %.1f overloaded, "
        "%.1f server too busy; parent: %.0f reports/s, %.0f KB/s; POST latency p50 %.0f us, p99 "
        "%.0f us; POST to parent p50 %.2f s, p99 %.2f s; lost %zu, repeated %zu\n",
        bytes, clientCount, acceptedPerSecond,
        static_cast<double>(tally.overloaded) / postSeconds,
        static_cast<double>(tally.tooBusy) / postSeconds,
        static_cast<double>(receivedReports) / allSeconds,
        static_cast<double>(receivedBytes) / 1024 / allSeconds, percentile(tally.latencies, 50),
        percentile(tally.latencies, 99), percentile(delays, 50), percentile(delays, 99), lost,
        repeated);
    if (ratioCase) {
      std::printf(
          "PostResultsLoad: durable report files (groups of %d, one syncfs each) %.0f/s; intake "
          "%.0f/s; ratio %.2f, floor %.2f; durable 50 KB appends %.0f/s, intake %.2f times them\n",
          kCeilingGroup, ceilingPerSecond, acceptedPerSecond,
          ceilingPerSecond > 0 ? acceptedPerSecond / ceilingPerSecond : 0.0, kFloorCeilingRatio,
          appendsPerSecond, appendsPerSecond > 0 ? acceptedPerSecond / appendsPerSecond : 0.0);
    }
    std::fflush(stdout);
    if (!tally.failure.empty()) {
      MissFloor(state, tally.failure);
    }
    if (lost != 0 || repeated != 0) {
      MissFloor(state, std::to_string(lost) + " reports lost, " + std::to_string(repeated) +
                           " received more than once");
    }
    if (ratioCase && ceilingPerSecond <= 0) {
      MissFloor(state, "the ceiling for durable report files could not be measured");
    }
    if (ratioCase && acceptedPerSecond < kFloorCeilingRatio * ceilingPerSecond) {
      char floor[160];
      std::snprintf(floor, sizeof floor,
                    "intake %.0f reports/s, below %.2f of %.0f durable report files/s",
                    acceptedPerSecond, kFloorCeilingRatio, ceilingPerSecond);
      MissFloor(state, floor);
    }
  }
}
BENCHMARK(PostResultsLoad)
    ->ArgsProduct({{1024, 10240, 102400}, {50, 200, 500}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return RunLoadDriver(argc, argv); }

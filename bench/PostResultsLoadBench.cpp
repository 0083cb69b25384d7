#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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
// once. With 1 KB reports from 50 clients the driver first measures, on the same volume, the
// machine's durable 50 KB appends per second (write, fdatasync, for 2 s) and prints the intake's
// ratio to it. Floors: with 1 KB reports from 50 clients, 500 accepted per second and 8 times the
// durable appends per second: reports that arrive together share their syncs. The driver exits 1
// below a floor or on any loss.

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPostSeconds = 2;
constexpr double kFloorPerSecond = 500;
constexpr double kFloorAppendRatio = 8;
constexpr double kAppendSeconds = 2;
constexpr std::size_t kAppendBytes = 50 * 1024;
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
      std::printf("PostResultsLoad: durable 50 KB appends %.0f/s; intake %.0f/s; ratio %.2f\n",
                  appendsPerSecond, acceptedPerSecond,
                  appendsPerSecond > 0 ? acceptedPerSecond / appendsPerSecond : 0.0);
    }
    std::fflush(stdout);
    if (!tally.failure.empty()) {
      MissFloor(state, tally.failure);
    }
    if (lost != 0 || repeated != 0) {
      MissFloor(state, std::to_string(lost) + " reports lost, " + std::to_string(repeated) +
                           " received more than once");
    }
    if (ratioCase && acceptedPerSecond < kFloorPerSecond) {
      MissFloor(state, std::to_string(std::lround(acceptedPerSecond)) +
                           " reports accepted per second, below " +
                           std::to_string(std::lround(kFloorPerSecond)));
    }
    if (ratioCase && acceptedPerSecond < kFloorAppendRatio * appendsPerSecond) {
      MissFloor(state, "intake " + std::to_string(std::lround(acceptedPerSecond)) +
                           " reports/s, below " + std::to_string(std::lround(kFloorAppendRatio)) +
                           " times " + std::to_string(std::lround(appendsPerSecond)) +
                           " durable appends/s");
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

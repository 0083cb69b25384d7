#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "bench/SideBySide.h"
#include "tests/fakes/ScratchDirectory.h"

// The relay's static files beside nginx (one worker, sendfile, no access log) on one web root:
// each case runs three times against each server and the medians are compared. Both servers are
// pinned to the last core, the load clients to the others. Prints every case's rates and the
// relay/nginx ratio, and exits 1 when a ratio is below its floor. Without nginx on the PATH it says
// so and measures nothing (`make bench` installs nginx-light first).

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 3.0;
constexpr int kRuns = 3;

struct Load {
  double requestsPerSecond = 0;
  double megabytesPerSecond = 0;
  double medianMicroseconds = 0;
  bool failed = false;
};

// `connections` clients asking for the path one request after the other for kSeconds, on one
// kept connection each or on a new connection per request.
Load Drive(std::uint16_t port, const std::string& path, int connections, bool newEach) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(kSeconds));
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(connections), 0);
  std::vector<int> failures(static_cast<std::size_t>(connections), 0);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Pin(ClientCores());
      const auto index = static_cast<std::size_t>(i);
      try {
        HandleHolder socket;
        std::string pending;
        while (Clock::now() < end) {
          if (socket.IsEmpty() || newEach) {
            socket = ConnectFrom("127.0.0.2", port, 30);
            const int noDelay = 1;
            ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
          }
          const Clock::time_point asked = Clock::now();
          if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                  static_cast<ssize_t>(request.size()) ||
              !ReadOKAnswer(socket.Get(), pending, bytes[index])) {
            ++failures[index];
            return;
          }
          latencies[index].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        }
      } catch (const std::exception&) {
        ++failures[index];
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Load load;
  std::vector<double> all;
  std::uint64_t totalBytes = 0;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    totalBytes += bytes[i];
    load.failed = load.failed || failures[i] != 0;
  }
  load.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  load.megabytesPerSecond = static_cast<double>(totalBytes) / seconds / 1e6;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                     all.end());
    load.medianMicroseconds = all[all.size() / 2];
  }
  return load;
}

struct Case {
  const char* name;
  const char* path;
  int connections;
  bool newEach;
  bool throughput;  // compare MB/s rather than requests/s
  double floor;
};

}  // namespace

int main() {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    std::printf("nginx is not installed: nothing to compare (make bench installs nginx-light)\n");
    return 0;
  }
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  const ScratchDirectory scratch;
  const std::string webRoot = scratch.Path() + "/root";
  fs::create_directories(webRoot + "/qzmirror");
  fs::create_directories(scratch.Path() + "/nginx");
  std::ofstream(webRoot + "/qzmirror/1k.bin") << std::string(1024, 'a');
  std::ofstream(webRoot + "/qzmirror/100k.bin") << std::string(100 * 1024, 'b');
  std::ofstream(webRoot + "/qzmirror/100m.bin") << std::string(100 * 1024 * 1024, 'c');
  fs::permissions(scratch.Path(), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec);

  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(webRoot.c_str());
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  const PlugInRegistry registry;
  Event stop;
  HTTPServer relay(configuration, registry, stop);
  std::thread pump([&] {
    Pin(ServerCores());
    relay.PumpSockets();
  });
  const std::uint16_t nginxPort = FreeLoopbackPort();
  const pid_t nginx = StartNginx(scratch.Path() + "/nginx", webRoot, nginxPort);
  int status = 0;
  if (nginx < 0) {
    std::fprintf(stderr, "nginx did not start\n");
    status = 1;
  } else {
    const Case cases[] = {
        {"1 KB, 50 keep-alive connections, req/s", "/qzmirror/1k.bin", 50, false, false, 0.8},
        {"100 KB, 50 connections, req/s", "/qzmirror/100k.bin", 50, false, false, 0.7},
        {"100 MB, one stream, MB/s", "/qzmirror/100m.bin", 1, false, true, 1.0},
        {"1 KB, one kept-alive connection, req/s", "/qzmirror/1k.bin", 1, false, false, 0.5},
        {"1 KB, a new connection per request, req/s", "/qzmirror/1k.bin", 1, true, false, 0.7},
    };
    std::printf("%-45s %12s %12s %8s %8s\n", "case", "relay", "nginx", "ratio", "floor");
    for (const Case& c : cases) {
      std::vector<double> ours;
      std::vector<double> theirs;
      std::vector<double> ourLatency;
      bool failed = false;
      for (int run = 0; run < kRuns; ++run) {
        const Load mine = Drive(relay.PortForTest(), c.path, c.connections, c.newEach);
        const Load other = Drive(nginxPort, c.path, c.connections, c.newEach);
        failed = failed || mine.failed || other.failed;
        ours.push_back(c.throughput ? mine.megabytesPerSecond : mine.requestsPerSecond);
        theirs.push_back(c.throughput ? other.megabytesPerSecond : other.requestsPerSecond);
        ourLatency.push_back(mine.medianMicroseconds);
      }
      const double ratio = Median(ours) / std::max(Median(theirs), 1e-9);
      std::printf("%-45s %12.0f %12.0f %8.2f %8.2f   relay median latency %.0f us%s\n", c.name,
                  Median(ours), Median(theirs), ratio, c.floor, Median(ourLatency),
                  failed ? "  (failed requests)" : "");
      if (ratio < c.floor || failed) {
        std::fprintf(stderr, "FLOOR MISSED: %s\n", c.name);
        status = 1;
      }
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  stop.Set();
  pump.join();
  return status;
}

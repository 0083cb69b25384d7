/*
 * Writes the test files to a scratch folder, serves them from an HTTPServer in this process and
 * times client threads that fetch and compare them. The benchmark body builds the configuration
 * first, then the server, its pump thread and the clients. Client threads share the file contents
 * read-only and write results to their own Client, so nothing is locked. Results are merged after
 * the joins, and both client failures and a low rate go to MissFloor.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/ScratchDirectory.h"

// The whole server under keep-alive load: one HTTPServer pumping on its own thread, 50 clients on
// the loopback each asking for 1 KiB static files one after the other on one connection, for 10 s.
// Every answer must be "200 OK" with the exact bytes of the file asked for (four files, asked for
// in turn, so that an answer out of order shows); the driver prints requests per second and the
// 99th-percentile latency and exits non-zero below 2,000 requests per second or on a wrong answer.

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kFiles = 4;
constexpr std::size_t kFileBytes = 1024;
constexpr double kSeconds = 10;
// Spread over 50 clients this is 40 requests per second each, so an average round trip may take at
// most 25 ms.
constexpr double kFloorPerSecond = 2000;

std::string FileContent(int file) {
  std::string content(kFileBytes, '\0');
  for (std::size_t i = 0; i < kFileBytes; ++i) {
    content[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(file) * 13) % 26);
  }
  return content;
}

// One keep-alive client: asks, reads the whole answer, checks it, and notes its latency.
struct Client {
  std::vector<double> latencies;  // microseconds
  // Empty while all answers were right; the first text set here ends the client's run.
  std::string failure;

  // The end time is checked between requests, so a request already sent is still read to its end
  // and counted.
  void Run(std::uint16_t port, const std::vector<std::string>& files, Clock::time_point end) {
    HandleHolder socket = ConnectFrom("127.0.0.2", port, 10);
    std::string pending;
    char buffer[16384];
    for (int next = 0; Clock::now() < end && failure.empty(); next = (next + 1) % kFiles) {
      const std::string request =
          "GET /qzmirror/file" + std::to_string(next) + ".bin HTTP/1.1\r\nHost: relay\r\n\r\n";
      const Clock::time_point asked = Clock::now();
      // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
      // end the process. A partial send also counts as failure.
      if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        failure = "send failed";
        return;
      }
      std::size_t headEnd;
      std::size_t length = 0;
      for (;;) {
        headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          const std::size_t field = pending.find("Content-Length: ");
          // A missing header gives npos, which is not below headEnd, so length stays 0 and the
          // size check below rejects the answer. The same test ignores a match inside the body.
          // With headEnd at 100 and length 1024, the loop reads on until pending holds 1128 bytes.
          length = field < headEnd ? std::strtoull(pending.c_str() + field + 16, nullptr, 10) : 0;
          if (pending.size() >= headEnd + 4 + length) {
            break;
          }
        }
        const ssize_t count = ::recv(socket.Get(), buffer, sizeof buffer, 0);
        if (count <= 0) {
          failure = "the connection ended or stalled";
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
      if (pending.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 ||
          pending.compare(headEnd + 4, length, files[static_cast<std::size_t>(next)]) != 0 ||
          length != kFileBytes) {
        failure = "a wrong answer: " + pending.substr(0, headEnd);
        return;
      }
      // Surplus bytes stay in pending and are taken as the start of the next answer.
      pending.erase(0, headEnd + 4 + length);
    }
  }
};

void KeepAliveStaticFiles(benchmark::State& state) {
  const ScratchDirectory scratch;
  std::vector<std::string> files;
  fs::create_directories(scratch.Path() + "/qzmirror");
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(FileContent(i));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(scratch.Path() + "/qzmirror/file" + std::to_string(i) + ".bin", std::ios::binary)
        << files.back();
  }
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  const PlugInRegistry registry;
  for (auto _ : state) {
    Event stop;
    HTTPServer server(configuration, registry, stop);
    std::thread pump([&] { server.PumpSockets(); });
    std::vector<Client> clients(kClients);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(kSeconds));
    {
      std::vector<std::thread> threads;
      for (Client& client : clients) {
        // The capture binds to the vector's element, not the loop variable; the vector must not be
        // resized while threads run.
        threads.emplace_back([&] {
          // An exception leaving a thread function would terminate the process.
          try {
            client.Run(server.PortForTest(), files, end);
          } catch (const std::exception& error) {
            client.failure = error.what();
          }
        });
      }
      for (std::thread& thread : threads) {
        thread.join();
      }
    }
    // Measured after the joins, so requests finishing past the end time are divided by the time
    // they really took; server shutdown is left out.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop.Set();
    pump.join();

    std::vector<double> latencies;
    for (const Client& client : clients) {
      if (!client.failure.empty()) {
        MissFloor(state, client.failure);
      }
      latencies.insert(latencies.end(), client.latencies.begin(), client.latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    const double perSecond = static_cast<double>(latencies.size()) / seconds;
    // For 20,000 sorted latencies this is index 19,800; the index stays below the size for any
    // non-empty list.
    const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    state.counters["requests_per_s"] = perSecond;
    state.counters["p99_latency_us"] = p99;
    state.counters["requests"] = static_cast<double>(latencies.size());
    std::printf(
        "PumpLoad: %d keep-alive clients, %.0f requests per second, 99th percentile "
        "latency %.0f us\n",
        kClients, perSecond, p99);
    // The unrounded rate is compared: 1999.6 misses the floor though the message shows 2000.
    if (perSecond < kFloorPerSecond) {
      MissFloor(state, std::to_string(std::lround(perSecond)) + " requests per second, below " +
                           std::to_string(std::lround(kFloorPerSecond)));
    }
  }
}
// One iteration, since the body sets its own duration; real time, since the work runs on other
// threads.
BENCHMARK(KeepAliveStaticFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return RunLoadDriver(argc, argv); }

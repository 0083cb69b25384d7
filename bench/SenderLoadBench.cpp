#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "bench/LoadDriver.h"
#include "tests/fakes/ScratchDirectory.h"

// Downloads through the response senders on the loopback, driven by the loop the server's pump
// runs (AddSockets, a wait of at most 10 ms, ServiceWritable). Clients read on a thread of their
// own and record when each byte arrived. Each scenario checks the relay's floors and the driver
// exits non-zero when one is missed:
// - one unthrottled 100 MiB download, byte-identical, at 10 MB/s or more;
// - "ThrottleKBPS" 100 with four downloads: each within 10 % of 25,600 bytes/s over 3 s, and once
//   the smallest has ended the other three within 10 % of 34,133 bytes/s;
// - three downloads from 127.0.0.2 asking 10,000 bytes/s in group "ipaddress": each within 10 % of
//   3,333 bytes/s.

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The byte at a position of every served file.
char PatternByte(std::uint64_t position) { return static_cast<char>(position * 7 % 251); }

void WritePatternFile(const std::string& path, std::uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    for (std::size_t i = 0; i < n; ++i) {
      block[i] = PatternByte(at + i);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// One downloading client: what arrived when, and whether the body matched the pattern.
struct Download {
  HandleHolder socket;
  std::vector<std::pair<double, std::uint64_t>> samples;  // seconds since the start, bytes so far
  std::uint64_t received = 0;
  std::uint64_t headBytes = 0;  // 0 until the blank line of the head arrived
  std::string head;
  bool identical = true;
  bool ended = false;

  // The rate between the first arrival at or after t0 and the last at or before t1.
  double RateBetween(double t0, double t1) const {
    const std::pair<double, std::uint64_t>* first = nullptr;
    const std::pair<double, std::uint64_t>* last = nullptr;
    for (const auto& sample : samples) {
      if (sample.first >= t0 && first == nullptr) {
        first = &sample;
      }
      if (sample.first <= t1) {
        last = &sample;
      }
    }
    if (first == nullptr || last == nullptr || last->first <= first->first) {
      return 0;
    }
    return static_cast<double>(last->second - first->second) / (last->first - first->first);
  }
  // When the last byte arrived.
  double EndTime() const { return samples.empty() ? 0 : samples.back().first; }
};

// Reads every download on a thread of its own until all have ended.
class Readers {
 public:
  Readers(std::vector<std::unique_ptr<Download>>& downloads, Clock::time_point start)
      : downloads_(downloads), start_(start), thread_([this] { Run(); }) {}
  ~Readers() { thread_.join(); }

 private:
  void Run() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::vector<pollfd> polls;
      std::vector<Download*> open;
      for (auto& download : downloads_) {
        if (!download->ended) {
          polls.push_back(pollfd{download->socket.Get(), POLLIN, 0});
          open.push_back(download.get());
        }
      }
      if (polls.empty()) {
        return;
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) {
          continue;
        }
        Download& download = *open[i];
        const ssize_t n = ::recv(download.socket.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          download.ended = true;
          continue;
        }
        Take(download, buffer.data(), static_cast<std::size_t>(n));
        download.samples.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(),
                                      download.received);
      }
    }
  }
  static void Take(Download& download, const char* bytes, std::size_t n) {
    std::size_t at = 0;
    if (download.headBytes == 0) {
      const std::size_t had = download.head.size();
      download.head.append(bytes, std::min<std::size_t>(n, 4096));
      const std::size_t end = download.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        download.received += n;
        return;
      }
      download.headBytes = end + 4;
      download.head.resize(end);
      at = download.headBytes - had;
    }
    const std::uint64_t bodyAt = download.received + at - download.headBytes;
    for (std::size_t i = at; i < n && download.identical; ++i) {
      download.identical = bytes[i] == PatternByte(bodyAt + (i - at));
    }
    download.received += n;
  }

  std::vector<std::unique_ptr<Download>>& downloads_;
  Clock::time_point start_;
  std::thread thread_;
};

// The server side of a scenario: a listening socket, request records and the set's loop.
class Server {
 public:
  explicit Server(HTTPServerConfiguration& configuration)
      : configuration_(configuration),
        listener_(IPAddress("127.0.0.1"), (configuration.PortNumber = 0, configuration)),
        senders_(configuration) {}

  // A download of the URL path from a client at the address, with the extra head lines.
  std::unique_ptr<Download> Start(const std::string& path, const char* from,
                                  const std::string& extra = "") {
    auto download = std::make_unique<Download>();
    download->socket = ConnectFrom(from, listener_.PortForTest());
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n";
    ::send(download->socket.Get(), head.data(), head.size(), MSG_NOSIGNAL);
    WaitReadable(listener_.Socket(), 10'000'000);
    ReadingHTTPConnection reading(listener_.Accept(nullptr), configuration_,
                                  CurrentClock().MonotonicMicroseconds());
    while (!reading.IsHeadComplete()) {
      WaitReadable(reading.Socket(), 10'000);
      reading.ReadSocket();
    }
    senders_.ServeFile(reading.Request(), path, "utf-8");
    return download;
  }
  // Runs the loop until no sender is left or the time is up.
  void Run(double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    SocketSelectSet sets;
    while (!senders_.IsEmpty() && Clock::now() < end) {
      sets.Clear();
      senders_.AddSockets(sets);
      sets.Select(10'000);
      senders_.ServiceWritable(sets, CurrentClock().MonotonicMicroseconds());
    }
  }

 private:
  HTTPServerConfiguration& configuration_;
  ListeningSocket listener_;
  ResponseSenderSet senders_;
};

bool Within(double measured, double wanted, double tolerance = 0.10) {
  return measured >= wanted * (1 - tolerance) && measured <= wanted * (1 + tolerance);
}

void UnthrottledDownload(benchmark::State& state) {
  const ScratchDirectory scratch;
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
  const std::uint64_t size = 100ull * 1024 * 1024;
  WritePatternFile(scratch.Path() + "/qzmirror/big.bin", size);
  for (auto _ : state) {
    Server server(configuration);
    std::vector<std::unique_ptr<Download>> downloads;
    const Clock::time_point start = Clock::now();
    downloads.push_back(server.Start("/qzmirror/big.bin", "127.0.0.2"));
    {
      Readers readers(downloads, start);
      server.Run(100);
    }
    const Download& download = *downloads[0];
    const double seconds = download.EndTime();
    const double megabytesPerSecond = static_cast<double>(size) / seconds / 1e6;
    state.counters["MB_per_s"] = megabytesPerSecond;
    state.counters["seconds"] = seconds;
    if (download.received - download.headBytes != size || !download.identical) {
      MissFloor(state, "the 100 MiB download did not arrive whole and identical");
    } else if (megabytesPerSecond < 10) {
      MissFloor(state, "unthrottled download below 10 MB/s");
    }
  }
}
BENCHMARK(UnthrottledDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void ServerRateSharedByFour(benchmark::State& state) {
  const ScratchDirectory scratch;
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
  configuration.ThrottleKBPS = 100;
  WritePatternFile(scratch.Path() + "/qzmirror/small.bin", 110'000);
  WritePatternFile(scratch.Path() + "/qzmirror/large.bin", 260'000);
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (auto _ : state) {
    Server server(configuration);
    std::vector<std::unique_ptr<Download>> downloads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; ++i) {
      downloads.push_back(
          server.Start(i == 0 ? "/qzmirror/small.bin" : "/qzmirror/large.bin", from[i]));
    }
    {
      Readers readers(downloads, start);
      server.Run(60);
    }
    const double smallEnd = downloads[0]->EndTime();
    for (int i = 0; i < 4; ++i) {
      const double four = downloads[i]->RateBetween(0.5, 3.5);
      state.counters["four_" + std::to_string(i)] = four;
      if (!Within(four, 25'600)) {
        MissFloor(state, "a quarter of ThrottleKBPS 100 measured " + std::to_string(four));
      }
    }
    for (int i = 1; i < 4; ++i) {
      const double three = downloads[i]->RateBetween(smallEnd + 0.3, smallEnd + 3.3);
      state.counters["three_" + std::to_string(i)] = three;
      if (!Within(three, 34'133)) {
        MissFloor(state, "a third of ThrottleKBPS 100 measured " + std::to_string(three));
      }
    }
  }
}
BENCHMARK(ServerRateSharedByFour)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void RequestRateSharedByAGroup(benchmark::State& state) {
  const ScratchDirectory scratch;
  HTTPServerConfiguration configuration("VYDRelay");
  configuration.ServerRootPath = FileLocation(scratch.Path().c_str());
  WritePatternFile(scratch.Path() + "/qzmirror/file.bin", 20'000);
  for (auto _ : state) {
    Server server(configuration);
    std::vector<std::unique_ptr<Download>> downloads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      downloads.push_back(server.Start("/qzmirror/file.bin", "127.0.0.2",
                                       "x-vyd-download-bytespersecond: 10000\r\n"
                                       "x-vyd-download-throttlegroup: ipaddress\r\n"));
    }
    {
      Readers readers(downloads, start);
      server.Run(60);
    }
    for (int i = 0; i < 3; ++i) {
      const double rate = downloads[i]->RateBetween(0.5, 3.8);
      state.counters["group_" + std::to_string(i)] = rate;
      if (!Within(rate, 3'333)) {
        MissFloor(state, "a third of 10,000 bytes/s in a group measured " + std::to_string(rate));
      }
    }
  }
}
BENCHMARK(RequestRateSharedByAGroup)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return RunLoadDriver(argc, argv); }

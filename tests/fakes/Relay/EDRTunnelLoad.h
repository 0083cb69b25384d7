#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Relay/EDRRelay/EDRAnswers.h"
#include "Relay/EDRRelay/EDRRelay.h"
#include "Relay/EDRRelay/EDRRelayThread.h"
#include "tests/fakes/Relay/EDRServer.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SocketTestSupport.h"

// The EDR relay under load, for its load driver (bench/EDRTunnelBench.cpp) and the short form of
// it in the tests: the real server with the EDR filter on 127.0.0.1, port 0, real EDR threads, an
// echo endpoint, a holding one and a closing one on 127.0.0.3, clients spread over 127.0.0.2-127.0.0.9 (so
// that connections in TIME_WAIT do not use up the ephemeral ports of one address). The loads
// report what they saw; the bench puts floors on the figures, the tests check only correctness.
// Threads: a rig is made and used from one thread; the loads start their own client threads.

// The loopback address of client `index`: 127.0.0.2 ... 127.0.0.9.
inline std::string EDRClientAddress(std::size_t index) {
  return "127.0.0." + std::to_string(2 + index % 8);
}

// A blocking connection from `from` to 127.0.0.1 or 127.0.0.3 at the port, reads bounded to 30 s;
// empty when it cannot connect.
inline HandleHolder EDRConnectFrom(const std::string& from, const char* to, int port) {
  HandleHolder socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, to, &target.sin_addr);
  const timeval bound{30, 0};
  if (socket.IsEmpty() || !LeaveSourcePortToConnect(socket.Get()) ||
      ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return HandleHolder();
  }
  return socket;
}

inline bool EDRSendAll(int socket, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(socket, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads exactly `count` bytes into `bytes`; false at the stream's end or a failure first.
inline bool EDRReceiveAll(int socket, char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(socket, bytes, count, 0);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// The status of the answer read off the socket (its head, then its Content-Length body); 0 when
// none came whole.
inline int EDRReadStatus(int socket) {
  std::string pending;
  char buffer[4096];
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return 0;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  if (pending.compare(0, 9, "HTTP/1.1 ") != 0) {
    return 0;
  }
  const std::size_t field = pending.find("Content-Length: ");
  std::size_t length =
      field < headEnd ? std::strtoull(pending.c_str() + field + 16, nullptr, 10) : 0;
  const std::size_t have = std::min(length, pending.size() - headEnd - 4);
  length -= have;
  std::string body(length, '\0');
  if (!EDRReceiveAll(socket, body.data(), length)) {
    return 0;
  }
  return std::atoi(pending.c_str() + 9);
}

// Resident bytes of this process.
inline std::uint64_t EDRResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Open descriptors of this process.
inline std::size_t EDROpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The soft open-file limit raised to the hard one.
inline void EDRRaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The value at fraction `part` (0.5: the median) of the sorted values; 0 for none.
inline double EDRPercentile(std::vector<double> values, double part) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(part * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

class EDRTunnelRig {
 public:
  // `alsoListed`: one more connect list entry ("host:port"), when not empty.
  explicit EDRTunnelRig(std::uint32_t threads = 4, std::uint32_t maxConnections = 20'000,
                        const std::string& alsoListed = "") {
    EDRRaiseOpenFileLimit();
    std::filesystem::create_directories(scratch_.Path("httplog"));
    settings_.HttpLogDirectoryPath = scratch_.Location("httplog");
    settings_.ServeStaticFiles = false;
    settings_.PortNumber = 0;
    settings_.BindAddressList = "127.0.0.1";
    settings_.MaxConnections = maxConnections;
    settings_.EDR.UsageDBPath = scratch_.Location("Usage.db");
    settings_.EDR.NumThreads = threads;
    settings_.EDR.MaxConnections = maxConnections;
    settings_.EDR.AllowedClientSubnets = "127.0.0.0/8";
    echoTarget_ = "127.0.0.3:" + std::to_string(echo_.Port());
    holdTarget_ = "127.0.0.3:" + std::to_string(hold_.Port());
    closeTarget_ = "127.0.0.3:" + std::to_string(close_.Port());
    settings_.EDR.ConnectList = (echoTarget_ + ";" + holdTarget_ + ";" + closeTarget_ +
                                 (alsoListed.empty() ? "" : ";" + alsoListed))
                                    .c_str();
    relay_ = std::make_unique<EDRRelay>(settings_, stop_, registrations_, EDRRelayThread::Maker());
    server_ = std::make_unique<EDRServer>(settings_, registry_, serverStop_, *relay_);
    pump_ = std::thread([this] { server_->PumpSockets(); });
  }
  ~EDRTunnelRig() {
    serverStop_.Set();
    pump_.join();
    server_.reset();
    relay_.reset();
  }
  EDRTunnelRig(const EDRTunnelRig&) = delete;
  EDRTunnelRig& operator=(const EDRTunnelRig&) = delete;

  int Port() const { return server_->PortForTest(); }
  EchoEndpoint& Echo() { return echo_; }
  EchoEndpoint& Hold() { return hold_; }
  const std::string& EchoTarget() const { return echoTarget_; }
  const std::string& HoldTarget() const { return holdTarget_; }
  // An endpoint that closes each connection at once: tunnels that end as soon as they began.
  const std::string& CloseTarget() const { return closeTarget_; }
  std::uint32_t LiveTunnels() const { return relay_->LiveTunnels(); }
  // Waits (60 s at most) until no tunnel is live.
  bool WaitForNoTunnel() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LiveTunnels() != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A connection of client `index` to the server.
  HandleHolder Connect(std::size_t index) const {
    return EDRConnectFrom(EDRClientAddress(index), "127.0.0.1", Port());
  }
  // A tunnel of client `index` to the target: empty unless the relay answered "200".
  HandleHolder OpenTunnel(std::size_t index, const std::string& target) const {
    HandleHolder socket = Connect(index);
    const std::string head =
        "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    std::string answer(kTunnelOpenAnswer.size(), '\0');
    if (socket.IsEmpty() || !EDRSendAll(socket.Get(), head.data(), head.size()) ||
        !EDRReceiveAll(socket.Get(), answer.data(), answer.size()) ||
        answer != kTunnelOpenAnswer) {
      return HandleHolder();
    }
    return socket;
  }

 private:
  const StartedSocketSystem started_;
  const IgnoredSIGPIPE ignoredSIGPIPE_;
  ScratchDirectory scratch_;
  HTTPServerConfiguration settings_{"VYDRelay"};
  Event stop_;
  Event serverStop_;
  FakeRegistrationList registrations_;
  const PlugInRegistry registry_;
  EchoEndpoint echo_{EchoEndpoint::Mode::kEcho, "127.0.0.3", false};
  EchoEndpoint hold_{EchoEndpoint::Mode::kHold};
  EchoEndpoint close_{EchoEndpoint::Mode::kClose};
  std::string echoTarget_;
  std::string holdTarget_;
  std::string closeTarget_;
  std::unique_ptr<EDRRelay> relay_;
  std::unique_ptr<EDRServer> server_;
  std::thread pump_;
};

// Tunnels to the closing endpoint opened and closed by `clients` threads, each a tunnel after the
// other: for `seconds`, or until `total` were tried when `total` is not 0. The time of each
// CONNECT to its "200".
struct EDRTunnelRate {
  std::uint64_t opened = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
  // Milliseconds, in no order.
  std::vector<double> latencies;
};

inline EDRTunnelRate RunTunnels(const EDRTunnelRig& rig, std::size_t clients, double seconds,
                                std::uint64_t total = 0) {
  std::atomic<std::uint64_t> tried{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::vector<double>> latencies(clients);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (std::size_t client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      for (;;) {
        if (total != 0 ? tried.fetch_add(1) >= total : std::chrono::steady_clock::now() >= end) {
          return;
        }
        const auto begun = std::chrono::steady_clock::now();
        HandleHolder tunnel = rig.OpenTunnel(client, rig.CloseTarget());
        const auto answered = std::chrono::steady_clock::now();
        if (tunnel.IsEmpty()) {
          ++failed;
          continue;
        }
        ++opened;
        latencies[client].push_back(
            std::chrono::duration<double, std::milli>(answered - begun).count());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EDRTunnelRate rate;
  rate.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rate.opened = opened;
  rate.failed = failed;
  for (const std::vector<double>& each : latencies) {
    rate.latencies.insert(rate.latencies.end(), each.begin(), each.end());
  }
  return rate;
}

// The bytes of a copied stream: a random block of a prime length repeated, held twice over so
// that a piece starting anywhere in it is contiguous (sending and checking cost a copy and a
// compare, whatever the size).
class EDRPattern {
 public:
  static constexpr std::size_t kPeriod = 65'521;

  EDRPattern() : bytes_(2 * kPeriod) {
    std::uint32_t state = 2'463'534'242u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      bytes_[i] = bytes_[i + kPeriod] = static_cast<char>(state);
    }
  }
  // The stream's bytes from `offset` on (kPeriod of them at most).
  const char* At(std::uint64_t offset) const { return bytes_.data() + offset % kPeriod; }

 private:
  std::vector<char> bytes_;
};

// Copies `bytes` of the pattern over each socket (its peer sends every byte back), a sending and
// a receiving thread per socket, checking every byte that comes back; the seconds taken, or -1
// when a byte was lost or differed.
inline double CopyThrough(const std::vector<int>& sockets, std::uint64_t bytes) {
  static const EDRPattern pattern;
  std::atomic<bool> intact{true};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const int socket : sockets) {
    threads.emplace_back([&, socket] {
      for (std::uint64_t sent = 0; sent < bytes;) {
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(EDRPattern::kPeriod, bytes - sent));
        if (!EDRSendAll(socket, pattern.At(sent), count)) {
          intact = false;
          return;
        }
        sent += count;
      }
    });
    threads.emplace_back([&, socket] {
      std::vector<char> block(EDRPattern::kPeriod);
      for (std::uint64_t got = 0; got < bytes;) {
        const ssize_t count = ::recv(
            socket, block.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - got)), 0);
        if (count <= 0 ||
            std::memcmp(block.data(), pattern.At(got), static_cast<std::size_t>(count)) != 0) {
          intact = false;
          return;
        }
        got += static_cast<std::uint64_t>(count);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return intact ? seconds : -1;
}

// `count` idle tunnels to the holding endpoint, held open: what they cost the process.
struct EDRIdleCost {
  std::size_t held = 0;
  std::int64_t residentBytes = 0;
  std::int64_t descriptors = 0;
};

inline EDRIdleCost HoldIdleTunnels(EDRTunnelRig& rig, std::size_t count) {
  // The first tunnels warm what every tunnel shares (the threads' first allocations); to the
  // echo endpoint, which ends them as soon as the client does.
  {
    std::vector<HandleHolder> warm;
    for (std::size_t i = 0; i < 64; ++i) {
      warm.push_back(rig.OpenTunnel(i, rig.EchoTarget()));
    }
  }
  rig.WaitForNoTunnel();
  const std::uint64_t residentBefore = EDRResidentBytes();
  const std::size_t descriptorsBefore = EDROpenDescriptors();
  std::vector<HandleHolder> tunnels;
  tunnels.reserve(count);
  EDRIdleCost cost;
  for (std::size_t i = 0; i < count; ++i) {
    tunnels.push_back(rig.OpenTunnel(i, rig.HoldTarget()));
    if (!tunnels.back().IsEmpty()) {
      ++cost.held;
    }
  }
  // Every endpoint side accepted before counting.
  rig.Hold().WaitForConnections(static_cast<int>(count));
  cost.residentBytes = static_cast<std::int64_t>(EDRResidentBytes()) -
                       static_cast<std::int64_t>(residentBefore);
  cost.descriptors = static_cast<std::int64_t>(EDROpenDescriptors()) -
                     static_cast<std::int64_t>(descriptorsBefore);
  return cost;
}

// While `floods` connections each send a head with a Host of `hostBytes` ("a." repeated), `gets`
// GETs on connections of their own are answered. The statuses of the flood's answers, and the
// GETs' answer times (milliseconds) with how many got no answer.
struct EDRFloodResult {
  std::vector<int> floodStatuses;
  std::vector<double> getLatencies;
  std::size_t unanswered = 0;
};

inline EDRFloodResult LongHostFlood(const EDRTunnelRig& rig, std::size_t floods,
                                    std::size_t hostBytes, std::size_t gets) {
  std::string host;
  while (host.size() < hostBytes) {
    host += "a.";
  }
  host.resize(hostBytes);
  const std::string longHead = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  EDRFloodResult result;
  result.floodStatuses.assign(floods, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < floods; ++i) {
    threads.emplace_back([&, i] {
      const HandleHolder socket = rig.Connect(i);
      if (!socket.IsEmpty() && EDRSendAll(socket.Get(), longHead.data(), longHead.size())) {
        result.floodStatuses[i] = EDRReadStatus(socket.Get());
      }
    });
  }
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 0; i < gets; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    const HandleHolder socket = rig.Connect(i);
    if (socket.IsEmpty() || !EDRSendAll(socket.Get(), get.data(), get.size()) ||
        EDRReadStatus(socket.Get()) == 0) {
      ++result.unanswered;
      continue;
    }
    result.getLatencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
            .count());
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return result;
}

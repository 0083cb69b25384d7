#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/FloorJudge.h"

// What the loopback load drivers share: a client connection from a loopback address of its own,
// reading an answer, a free port, the driver's budget for repeats (how a floor is judged:
// FloorJudge.h), the report of a missed floor, and a main that exits non-zero once one was missed.

// Whether a driver missed one of its floors in this run.
inline bool floorMissed = false;

// Notes a missed floor: the line "FLOOR MISSED: {what}" on stderr; with a benchmark's state, the
// benchmark failed with it.
inline void MissFloor(const std::string& what) {
  floorMissed = true;
  std::fprintf(stderr, "FLOOR MISSED: %s\n", what.c_str());
}
inline void MissFloor(benchmark::State& state, const std::string& what) {
  MissFloor(what);
  state.SkipWithError(what.c_str());
}

// When the driver started, and what it may spend before a repeat no longer starts: `make bench`
// stops a driver after 300 s.
inline const std::chrono::steady_clock::time_point driverStart = std::chrono::steady_clock::now();
inline constexpr double kDriverBudgetSeconds = 280;

// Seconds since `since`.
inline double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The driver's budget for repeats (MeasureUntilJudged), counted from its start.
inline RepeatBudget DriverBudget(double budgetSeconds = kDriverBudgetSeconds) {
  return RepeatBudget([] { return SecondsSince(driverStart); }, budgetSeconds);
}

// A blocking TCP connection from the loopback address `from` to `to` (127.0.0.1 unless given) at
// the port; reads are bounded to `receiveSeconds` when it is not 0. Raises std::runtime_error when
// it cannot connect.
inline HandleHolder ConnectFrom(const char* from, std::uint16_t port, long receiveSeconds = 0,
                                const char* to = "127.0.0.1") {
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &target.sin_addr);
  const timeval bound{receiveSeconds, 0};
  if (client.IsEmpty() ||
      ::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (receiveSeconds != 0 &&
       ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) ||
      ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return client;
}

// Reads one answer (head and Content-Length body) off the connection, adding its body length to
// `bodyBytes`; false on a failure or a status other than `status` (the status line's first 12
// bytes). `pending` carries read bytes.
inline bool ReadOKAnswer(int socket, std::string& pending, std::uint64_t& bodyBytes,
                         const char* status = "HTTP/1.1 200") {
  char buffer[65536];
  for (;;) {
    const std::size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::size_t field = pending.find("Content-Length: ");
      const std::uint64_t length =
          field < headEnd ? std::strtoull(pending.c_str() + field + 16, nullptr, 10) : 0;
      if (pending.compare(0, 12, status) != 0) {
        return false;
      }
      std::uint64_t have = pending.size() - headEnd - 4;
      pending.clear();
      while (have < length) {
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0) {
          return false;
        }
        have += static_cast<std::uint64_t>(count);
      }
      // Bytes past the body belong to the next answer (never with one request at a time).
      bodyBytes += length;
      return true;
    }
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
  }
}

// Reads one whole answer off the connection: its head without the blank line, and its body by
// "Content-Length" (none: empty); false when the connection ends or its read times out first.
// `pending` carries bytes read past the answer.
inline bool ReadAnswer(int socket, std::string& pending, std::string& head, std::string& body) {
  char buffer[16384];
  for (;;) {
    const std::size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::size_t field = pending.find("Content-Length: ");
      const std::size_t length =
          field < headEnd ? std::strtoull(pending.c_str() + field + 16, nullptr, 10) : 0;
      if (pending.size() >= headEnd + 4 + length) {
        head = pending.substr(0, headEnd);
        body = pending.substr(headEnd + 4, length);
        pending.erase(0, headEnd + 4 + length);
        return true;
      }
    }
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
  }
}

// A loopback port that nothing listens on now: one the system gave and took back.
inline std::uint16_t FreeLoopbackPort() {
  const HandleHolder probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The body of a driver's main: starts the socket system, runs the benchmarks asked for, and
// answers the exit status (1 when the socket system did not start or a floor was missed).
inline int RunLoadDriver(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return floorMissed ? 1 : 0;
}

#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// What the loopback load drivers share: a client connection from a loopback address of its own,
// the report of a missed floor, and a main that exits non-zero once a floor was missed.

// Whether a driver missed one of its floors in this run.
inline bool floorMissed = false;

// Notes a missed floor: the line "FLOOR MISSED: {what}" on stderr, the benchmark failed with it.
inline void MissFloor(benchmark::State& state, const std::string& what) {
  floorMissed = true;
  std::fprintf(stderr, "FLOOR MISSED: %s\n", what.c_str());
  state.SkipWithError(what.c_str());
}

// A blocking TCP connection from the loopback address `from` to 127.0.0.1 at the port; reads are
// bounded to `receiveSeconds` when it is not 0. Raises std::runtime_error when it cannot connect.
inline HandleHolder ConnectFrom(const char* from, std::uint16_t port, long receiveSeconds = 0) {
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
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

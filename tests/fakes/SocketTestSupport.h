#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/ScopedOverride.h"

// What the socket tests of every folder share: the socket system started for the test, the check
// for an IPv6 loopback, and loopback listeners and connections on port 0.

// The socket system started (census taken), as the relay's start leaves it.
struct StartedSocketSystem {
  StartedSocketSystem() { EXPECT_TRUE(StartSocketSystem(0, 0, nullptr)); }
};

// The machine's census less IPv6: what the socket system finds on a machine without it.
inline SocketProtocolCensus CensusWithoutIPv6() {
  SocketProtocolCensus census = CountSocketProtocols();
  census.ipv6 = 0;
  census.tcpOverIPv6 = 0;
  census.udpOverIPv6 = 0;
  census.tcp = census.tcpOverIPv4;
  census.udp = census.udpOverIPv4;
  return census;
}

// While it lives the socket system has the census of a machine without IPv6 (so no dual stack);
// at the end it takes the machine's census again. A start in between takes the machine's.
class MachineWithoutIPv6 {
 public:
  MachineWithoutIPv6() { SocketSystem::Instance().CountProtocols(&CensusWithoutIPv6); }
  ~MachineWithoutIPv6() { SocketSystem::Instance().CountProtocols(); }
  MachineWithoutIPv6(const MachineWithoutIPv6&) = delete;
  MachineWithoutIPv6& operator=(const MachineWithoutIPv6&) = delete;
};

// SIGPIPE ignored while it lives, as the service ignores it: a write to a peer that is gone (libssl
// writes through write(2)) gives EPIPE instead of ending the test binary.
class IgnoredSIGPIPE {
 public:
  IgnoredSIGPIPE() { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  ~IgnoredSIGPIPE() { std::signal(SIGPIPE, previous_); }
  IgnoredSIGPIPE(const IgnoredSIGPIPE&) = delete;
  IgnoredSIGPIPE& operator=(const IgnoredSIGPIPE&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

// The listening sockets this process holds now (SO_ACCEPTCONN), whatever their ports: what a
// start that fails or a stop must leave as it found, asked without a port number that another
// process may have taken meanwhile.
inline int ListeningSocketCount() {
  DIR* const folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    throw std::runtime_error("cannot list /proc/self/fd");
  }
  const int own = ::dirfd(folder);
  int count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long descriptor = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || descriptor == own) {
      continue;
    }
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) ==
            0 &&
        accepting != 0) {
      ++count;
    }
  }
  ::closedir(folder);
  return count;
}

// Whether ::1 can be bound here; tests that need it skip themselves without it.
inline bool HasIPv6Loopback() {
  const HandleHolder probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return !probe.IsEmpty() &&
         ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The IPv4 address of the dotted text with the port, as a sockaddr_in.
inline sockaddr_in IPv4SocketAddress(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    throw std::invalid_argument(text);
  }
  return address;
}

// The port a socket is bound to.
inline std::uint16_t BoundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// A port held on every address of the machine while it lives: a socket bound to the wildcard
// address of the family (dual stack for IPv6) with SO_REUSEADDR, never listening. No socket bound
// to port 0 is given the port then, on any address: a listener on one loopback address at port 0
// may otherwise be given the port of a listener on another, such as the relay's own. A listener of
// the test that sets SO_REUSEADDR still binds the port on one address; without one, a connect to
// the port is refused.
class ReservedPort {
 public:
  explicit ReservedPort(int family = AF_INET)
      : socket_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    const int off = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
      length = sizeof(sockaddr_in6);
      reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_any;
    }
    if (socket_.IsEmpty() ||
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 &&
         ::setsockopt(socket_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    port_ = BoundPort(socket_.Get());
  }

  std::uint16_t Port() const noexcept { return port_; }

 private:
  HandleHolder socket_;
  std::uint16_t port_ = 0;
};

// A blocking TCP listener on the IPv4 loopback address with a port of the system's choice.
inline HandleHolder ListenOnLoopback(const char* address = "127.0.0.2") {
  HandleHolder listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in bound = IPv4SocketAddress(address, 0);
  if (listener.IsEmpty() ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(listener.Get(), 4096) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return listener;
}

// Leaves a client socket's source port to its connect, which picks one free for that destination:
// a bind to port 0 picks alone a port that no socket holds, and the loopback's TIME_WAITs of a
// loaded machine's tests can hold them all. Called before the bind; async-signal-safe.
inline bool LeaveSourcePortToConnect(int socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0;
}

// A blocking client socket connected to the IPv4 address and port, bound first to `from` when
// given (a loopback address other than 127.0.0.1, to tell clients apart).
inline HandleHolder ConnectTo(const char* address, std::uint16_t port, const char* from = nullptr) {
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.IsEmpty()) {
    throw std::runtime_error("no socket");
  }
  if (from != nullptr) {
    const sockaddr_in source = IPv4SocketAddress(from, 0);
    if (!LeaveSourcePortToConnect(client.Get()) ||
        ::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      throw std::runtime_error("cannot bind the client");
    }
  }
  const sockaddr_in target = IPv4SocketAddress(address, port);
  if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return client;
}

// Two ends of one loopback TCP connection, both blocking.
struct ConnectedPair {
  HandleHolder client;
  HandleHolder server;
};

inline ConnectedPair ConnectPair(int listener) {
  ConnectedPair pair;
  pair.client = ConnectTo("127.0.0.2", BoundPort(listener));
  pair.server = HandleHolder(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (pair.server.IsEmpty()) {
    throw std::runtime_error("cannot accept");
  }
  return pair;
}

// Sets this process's soft open-file limit to `soft` while it lives (raised or lowered) and puts
// the earlier limits back at the end.
class SoftOpenFileLimit {
 public:
  explicit SoftOpenFileLimit(rlim_t soft) : previous_(Current()) {
    rlimit wanted = previous_;
    wanted.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &wanted), 0);
  }
  ~SoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  SoftOpenFileLimit(const SoftOpenFileLimit&) = delete;
  SoftOpenFileLimit& operator=(const SoftOpenFileLimit&) = delete;

  // The process's open-file limits now.
  static rlimit Current() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
  }

 private:
  rlimit previous_;
};

// Raises this process's soft open-file limit to at least `descriptors` while it lives (restored at
// the end); IsRaised is false when the hard limit does not allow it.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t descriptors) {
    if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) {
      throw std::runtime_error("cannot read the open-file limit");
    }
    if (previous_.rlim_cur >= descriptors) {
      raised_ = true;
      return;
    }
    rlimit wanted = previous_;
    wanted.rlim_cur = descriptors;
    raised_ = descriptors <= previous_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  bool IsRaised() const noexcept { return raised_; }

 private:
  rlimit previous_{};
  bool raised_ = false;
};

// Another account's client that closes first: a child process becomes `uid` (the caller must be
// root), connects to the IPv4 address and port from the system's choice of source, sends `bytes`
// and closes its socket. Answers the client's own port once the child has ended, 0 when any step
// failed. The client's end then lingers in the kernel as an orphan (see WaitForOrphanedEntry).
inline std::uint16_t SendAndCloseAs(uid_t uid, const char* address, std::uint16_t port,
                                    std::string_view bytes) {
  const sockaddr_in target = IPv4SocketAddress(address, port);
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    return 0;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls here.
    ::close(told[0]);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0 || client < 0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()) ||
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
        ::write(told[1], &own.sin_port, sizeof own.sin_port) != sizeof own.sin_port) {
      ::_exit(2);
    }
    ::close(client);
    ::_exit(0);
  }
  ::close(told[1]);
  in_port_t clientPort = 0;
  const bool read = child > 0 && ::read(told[0], &clientPort, sizeof clientPort) == sizeof clientPort;
  ::close(told[0]);
  int status = 0;
  const bool ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
  return read && ended ? ntohs(clientPort) : 0;
}

// One byte with room for one descriptor, as a descriptor travels over a local socket.
struct DescriptorMessage {
  DescriptorMessage() noexcept {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

// A connection to 127.0.0.1 made by a child process running as the account `uid` (the caller must
// be root), handed to this process: the socket, and so the peer's owner that a server sees, stays
// the account's, and the socket is open in this process (never in a server's of another process).
// Raises std::runtime_error when the child cannot connect.
inline HandleHolder ConnectAsAccount(std::uint16_t port, uid_t uid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair");
  }
  const HandleHolder ours(pair[0]);
  HandleHolder theirs(pair[1]);
  const sockaddr_in target = IPv4SocketAddress("127.0.0.1", port);
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork");
  }
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    int connected = -1;
    if (::setresuid(uid, uid, uid) == 0) {
      connected = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    if (connected < 0 ||
        ::connect(connected, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::_exit(1);
    }
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &connected, sizeof connected);
    ::_exit(::sendmsg(pair[1], &sent.message, 0) == 1 ? 0 : 1);
  }
  theirs.Close();
  DescriptorMessage received;
  const ssize_t count = ::recvmsg(ours.Get(), &received.message, MSG_CMSG_CLOEXEC);
  int status = 0;
  ::waitpid(child, &status, 0);
  const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (count != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child's connection did not arrive");
  }
  int socket = -1;
  std::memcpy(&socket, CMSG_DATA(header), sizeof socket);
  return HandleHolder(socket);
}

// Waits up to 20 s for the kernel to list the TCP socket of the local port as an orphan that the
// peer has acknowledged closing (state FIN_WAIT2, no inode), as /proc/net/tcp and tcp6 show it.
inline bool WaitForOrphanedEntry(std::uint16_t localPort) {
  const auto isListed = [localPort] {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream lines(table);
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const std::size_t colon = local.rfind(':');
        if (colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == localPort && state == "05" &&
            inode == "0") {
          return true;
        }
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!isListed()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

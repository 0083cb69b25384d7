#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

// UDP receivers for the notifier's tests and load driver: one socket per loopback address, all
// on one port (the client notifier sends every client to the same UDP message port), each datagram
// kept with the kernel's receive time. Waits are bounded in real time and end at data, never at a
// time passing. Ownership: owns its sockets. Threads: the test's thread.
class LoopbackReceivers {
 public:
  struct Datagram {
    std::string bytes;
    // The kernel's receive time (SO_TIMESTAMPNS), in nanoseconds of the real-time clock.
    std::int64_t receivedNanoseconds = 0;
  };

  // A receiver on each IPv4 loopback address, on the port that binding the first to port 0 gave;
  // when another address has that port taken, all of them are tried again on a new one (five
  // times at most). Raises std::runtime_error when the sockets cannot be made.
  explicit LoopbackReceivers(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (BindAll(addresses)) {
        return;
      }
    }
    throw std::runtime_error("no common UDP port for the loopback receivers");
  }
  ~LoopbackReceivers() { CloseAll(); }
  LoopbackReceivers(const LoopbackReceivers&) = delete;
  LoopbackReceivers& operator=(const LoopbackReceivers&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  std::size_t Count() const noexcept { return sockets_.size(); }

  // Sends the marker "END" to the receiver from a socket of the test, then reads datagrams until
  // the marker: everything that arrived before it, in order. Raises std::runtime_error when
  // nothing arrives for 10 s of real time.
  std::vector<Datagram> ReadUntilMarker(std::size_t receiver) {
    SendMarker(receiver);
    std::vector<Datagram> datagrams;
    for (;;) {
      Datagram datagram = Receive(sockets_[receiver]);
      if (datagram.bytes == "END") {
        return datagrams;
      }
      datagrams.push_back(std::move(datagram));
    }
  }

 private:
  bool BindAll(const std::vector<std::string>& addresses) {
    CloseAll();
    port_ = 0;
    for (const std::string& address : addresses) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
      }
      sockets_.push_back(s);
      const int on = 1;
      setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      // Room for a few hundred small datagrams (the system may grant less).
      const int room = 1 << 20;
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      sockaddr_in bound = Address(address, port_);
      if (bind(s, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        if (errno == EADDRINUSE && port_ != 0) {
          return false;
        }
        throw std::runtime_error("bind " + address + ": " + std::strerror(errno));
      }
      if (port_ == 0) {
        socklen_t length = sizeof bound;
        getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
      }
    }
    return true;
  }

  void CloseAll() noexcept {
    for (const int s : sockets_) {
      close(s);
    }
    sockets_.clear();
  }

  static sockaddr_in Address(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + text);
    }
    return address;
  }

  void SendMarker(std::size_t receiver) {
    sockaddr_in to{};
    socklen_t length = sizeof to;
    getsockname(sockets_[receiver], reinterpret_cast<sockaddr*>(&to), &length);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const ssize_t sent = sendto(s, "END", 3, 0, reinterpret_cast<const sockaddr*>(&to), length);
    close(s);
    if (sent != 3) {
      throw std::runtime_error("marker not sent: " + std::string(std::strerror(errno)));
    }
  }

  static Datagram Receive(int s) {
    pollfd ready{s, POLLIN, 0};
    if (poll(&ready, 1, 10'000) != 1) {
      throw std::runtime_error("no datagram within 10 s");
    }
    char bytes[2048];
    char control[CMSG_SPACE(sizeof(timespec))];
    iovec data{bytes, sizeof bytes};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(s, &message, 0);
    if (length < 0) {
      throw std::runtime_error("recvmsg: " + std::string(std::strerror(errno)));
    }
    Datagram datagram;
    datagram.bytes.assign(bytes, static_cast<std::size_t>(length));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec time;
        std::memcpy(&time, CMSG_DATA(c), sizeof time);
        datagram.receivedNanoseconds = time.tv_sec * 1'000'000'000LL + time.tv_nsec;
      }
    }
    return datagram;
  }

  std::vector<int> sockets_;
  std::uint16_t port_ = 0;
};

// The n loopback addresses from 127.0.1.0 on: 127.0.1.0, 127.0.1.1, ... 127.0.1.255, 127.0.2.0.
inline std::vector<std::string> LoopbackAddresses(std::size_t n) {
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < n; ++i) {
    addresses.push_back("127.0." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256));
  }
  return addresses;
}

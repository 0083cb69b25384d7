#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/SocketTestSupport.h"

// A tunnel's endpoint on a loopback address (127.0.0.3 unless told), port 0, a thread per
// connection. kEcho sends back what it reads and closes after the client's end; kPong reads to
// the client's end, then sends "pong" and closes; kSilent reads and never sends nor closes; kHold
// only holds each connection open, with no thread and nothing read (many idle tunnels); kClose
// closes each connection as it takes it, with no thread (many short tunnels). It records
// where each connection came from, what it sent and whether it saw the end. Threads: the test's, besides its own.
class EchoEndpoint {
 public:
  enum class Mode { kEcho, kPong, kSilent, kHold, kClose };

  // `record` false keeps none of the bytes read (gigabytes echoed under load); Received and
  // WaitFor then see nothing. `port` 0: one the system chooses, held on every address while the
  // endpoint lives (ReservedPort), so that the relay under test, which will not dial its own
  // listening port, is never given it. Raises std::runtime_error when the address and port cannot
  // be had.
  explicit EchoEndpoint(Mode mode = Mode::kEcho, const std::string& address = "127.0.0.3",
                        bool record = true, int port = 0)
      : mode_(mode), record_(record) {
    const bool v6 = address.find(':') != std::string::npos;
    if (port == 0) {
      reservation_ = std::make_unique<ReservedPort>(v6 ? AF_INET6 : AF_INET);
      port = reservation_->Port();
    }
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reservation_) {
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      length = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(bound);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
      length = sizeof in4;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("endpoint cannot listen on " + address);
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~EchoEndpoint() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (const int socket : open_) {
        ::shutdown(socket, SHUT_RDWR);
      }
    }
    for (std::thread& handler : handlers_) {
      handler.join();
    }
    for (const int socket : open_) {
      ::close(socket);
    }
    ::close(listener_);
  }

  int Port() const { return port_; }
  int Connections() {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(received_.size());
  }
  // Waits (30 s at most) until `count` connections were accepted.
  bool WaitForConnections(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [&] { return static_cast<int>(received_.size()) >= count; });
  }
  // What connection `index` sent, and whether its end was seen.
  std::string Received(std::size_t index) {
    const std::lock_guard<std::mutex> hold(lock_);
    return index < received_.size() ? received_[index] : std::string();
  }
  // The address connection `index` came from ("127.0.0.10"; IPv6 without brackets).
  std::string Peer(std::size_t index) {
    const std::lock_guard<std::mutex> hold(lock_);
    return index < peers_.size() ? peers_[index] : std::string();
  }
  bool SawEnd(std::size_t index) {
    const std::lock_guard<std::mutex> hold(lock_);
    return index < ended_.size() && ended_[index];
  }
  // Waits (30 s at most) until connection `index` sent `bytes` bytes, or its end when `end`.
  bool WaitFor(std::size_t index, std::size_t bytes, bool end = false) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      return index < received_.size() && received_[index].size() >= bytes &&
             (!end || ended_[index]);
    });
  }

 private:
  void Accept() {
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const int socket =
          ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
      if (socket < 0) {
        return;
      }
      const std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) {
        ::close(socket);
        return;
      }
      char text[INET6_ADDRSTRLEN] = "";
      if (from.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(from).sin6_addr, text, sizeof text);
      } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
      }
      peers_.emplace_back(text);
      if (mode_ == Mode::kClose) {
        ::close(socket);
        received_.emplace_back();
        ended_.push_back(true);
        changed_.notify_all();
        continue;
      }
      open_.push_back(socket);
      received_.emplace_back();
      ended_.push_back(false);
      const std::size_t index = received_.size() - 1;
      changed_.notify_all();
      if (mode_ == Mode::kHold) {
        continue;
      }
      handlers_.emplace_back([this, socket, index] { Serve(socket, index); });
    }
  }
  void Serve(int socket, std::size_t index) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t count = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (count <= 0) {
        break;
      }
      if (record_) {
        const std::lock_guard<std::mutex> hold(lock_);
        received_[index].append(buffer.data(), static_cast<std::size_t>(count));
        changed_.notify_all();
      }
      if (mode_ == Mode::kEcho) {
        for (ssize_t sent = 0; sent < count;) {
          const ssize_t written = ::send(socket, buffer.data() + sent,
                                         static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
          if (written <= 0) {
            break;
          }
          sent += written;
        }
      }
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ended_[index] = true;
      changed_.notify_all();
    }
    if (mode_ == Mode::kPong) {
      ::send(socket, "pong", 4, MSG_NOSIGNAL);
    }
    if (mode_ == Mode::kSilent) {
      // Holds its side open until the endpoint goes.
      while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::lock_guard<std::mutex> hold(lock_);
    std::erase(open_, socket);
    ::close(socket);
  }

  const Mode mode_;
  const bool record_;
  std::unique_ptr<ReservedPort> reservation_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<std::string> peers_;
  std::vector<std::string> received_;
  std::vector<bool> ended_;
  std::vector<std::thread> handlers_;
};

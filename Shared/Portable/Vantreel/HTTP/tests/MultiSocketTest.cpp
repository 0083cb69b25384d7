#include "Shared/Portable/Vantreel/HTTP/MultiSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/HTTP/FakeParentServer.h"

namespace {

// A minimal event loop over poll(2) for libcurl's sockets and its timer.
struct Loop {
  std::map<int, curl::SocketWatch> watched;
  long timeout = -1;

  static void OnSocket(curl::Transfer, int socket, curl::SocketWatch watch, void* data,
                       void*) noexcept {
    auto* loop = static_cast<Loop*>(data);
    if (watch == curl::SocketWatch::kRemove) {
      loop->watched.erase(socket);
    } else {
      loop->watched[socket] = watch;
    }
  }
  static void OnTimer(long milliseconds, void* data) noexcept {
    static_cast<Loop*>(data)->timeout = milliseconds;
  }

  // Runs libcurl until a transfer is done (10 s at most).
  std::vector<curl::DoneTransfer> RunUntilDone(curl::MultiSocket& multi) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> polls;
      for (const auto& [socket, watch] : watched) {
        const int bits = static_cast<int>(watch);
        polls.push_back({socket,
                         static_cast<short>(((bits & 1) != 0 ? POLLIN : 0) |
                                            ((bits & 2) != 0 ? POLLOUT : 0)),
                         0});
      }
      const int wait = timeout < 0 || timeout > 100 ? 100 : static_cast<int>(timeout);
      if (::poll(polls.data(), polls.size(), wait) == 0) {
        timeout = -1;
        multi.SocketAction(curl::kSocketTimeout, 0);
      }
      for (const pollfd& each : polls) {
        if (each.revents != 0) {
          multi.SocketAction(each.fd, ((each.revents & (POLLIN | POLLHUP | POLLERR)) != 0
                                           ? curl::kSelectIn
                                           : 0) |
                                          ((each.revents & POLLOUT) != 0 ? curl::kSelectOut : 0));
        }
      }
      std::vector<curl::DoneTransfer> done = multi.TakeDone();
      if (!done.empty()) {
        return done;
      }
    }
    return {};
  }
};

curl::ConnectOnlyTransfer Through(const FakeParentServer& proxy) {
  curl::ConnectOnlyTransfer options;
  options.target = "endpoint.example:443";
  options.proxy = "127.0.0.1:" + std::to_string(proxy.Port());
  options.proxyAuthMethods = 1;
  options.headerLine = [](char*, std::size_t size, std::size_t count, void*) noexcept {
    return size * count;
  };
  return options;
}

// The handshake's socket outlives the transfer once adopted: the proxy's first tunnel bytes are
// still there to read after the transfer was removed.
TEST(MultiSocketTest, AnAdoptedSocketStaysOpenAfterItsTransfer) {
  FakeParentServer proxy;
  FakeReply established = FakeReply::ConnectionEstablished();
  established.following = "hi";
  proxy.Enqueue(established);
  Loop loop;
  curl::MultiSocket multi(&Loop::OnSocket, &Loop::OnTimer, &loop);
  const curl::Transfer transfer = multi.AddConnectOnly(Through(proxy));
  const std::vector<curl::DoneTransfer> done = loop.RunUntilDone(multi);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, 0);
  const int socket = curl::MultiSocket::ActiveSocket(transfer);
  ASSERT_GE(socket, 0);
  curl::MultiSocket::Adopt(transfer, socket);
  multi.Remove(transfer);
  EXPECT_EQ(multi.TransferCountForTest(), 0u);
  // libcurl left the socket non-blocking: wait for the bytes (10 s at most).
  std::string bytes;
  for (int waits = 0; bytes.size() < 2 && waits < 100; ++waits) {
    pollfd readable{socket, POLLIN, 0};
    ::poll(&readable, 1, 100);
    char buffer[2];
    const ssize_t got = ::recv(socket, buffer, 2 - bytes.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
      break;
    }
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  EXPECT_EQ(bytes, "hi");
  ::close(socket);
}

// A refused handshake ends with its code, and its socket is closed with the transfer.
TEST(MultiSocketTest, ARefusedHandshakeClosesItsSocket) {
  FakeParentServer proxy;
  proxy.Enqueue(FakeReply::Answer(403, "Forbidden"));
  Loop loop;
  curl::MultiSocket multi(&Loop::OnSocket, &Loop::OnTimer, &loop);
  const curl::Transfer transfer = multi.AddConnectOnly(Through(proxy));
  const std::vector<curl::DoneTransfer> done = loop.RunUntilDone(multi);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].code, 0);
  EXPECT_FALSE(done[0].IsTimeout());
  multi.Remove(transfer);
  EXPECT_TRUE(proxy.WaitUntilIdle());
}

}  // namespace

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocketOptions.h"
#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// A datagram socket bound to a loopback address with a port of the system's choice.
class Receiver {
 public:
  explicit Receiver(const IPAddress& address)
      : socket_(::socket(address.IsIPv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const SocketAddress bound(address, 0, false);
    EXPECT_EQ(::bind(socket_.Get(), bound.Address(), bound.Length()), 0);
    const timeval limit{10, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    port_ = BoundPort(socket_.Get());
  }
  std::uint16_t Port() const { return port_; }
  std::string Next() {
    char buffer[2048];
    const ssize_t count = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    return count < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(count));
  }

 private:
  HandleHolder socket_;
  std::uint16_t port_ = 0;
};

// The options the client notifier uses.
std::unique_ptr<UDPSocket> NotifierSocket() {
  return UDPSocketOptions().UseIPv4().UseDatagrams().SetTimeout(0).SetDualStack(true).Create();
}

// Sends the text to the receiver the way the notifier does: the destination mapped for a
// dual-stack socket, the socket opened for its family.
ssize_t Send(UDPSocket& socket, const std::string& text, const IPAddress& address,
             const Receiver& receiver) {
  const SocketAddress destination(address, receiver.Port(), true);
  if (!socket.EnsureOpen(destination.Family())) {
    return -1;
  }
  return socket.SendTo(text.data(), text.size(), 0, destination);
}

struct UDPSocketTest : ::testing::Test {
  const StartedSocketSystem started;
  const IPAddress ipv4{"127.0.0.2"};
  Receiver ipv4Receiver{ipv4};
};

// On a dual-stack machine one socket serves both families without reopening.
TEST_F(UDPSocketTest, ADualStackSocketOpensOnceForBothFamilies) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 here";
  }
  const IPAddress ipv6("::1");
  Receiver ipv6Receiver(ipv6);
  const std::unique_ptr<UDPSocket> socket = NotifierSocket();
  EXPECT_EQ(socket->OpenCountForTest(), 0u);
  const std::string datagram(
      "VYD10\0\x01\x02\xff"
      "DONE",
      13);
  EXPECT_EQ(Send(*socket, datagram, ipv4, ipv4Receiver), 13);
  EXPECT_EQ(Send(*socket, "to six", ipv6, ipv6Receiver), 6);
  EXPECT_EQ(Send(*socket, "again", ipv4, ipv4Receiver), 5);
  EXPECT_EQ(socket->OpenCountForTest(), 1u);
  EXPECT_EQ(socket->LastError(), 0);
  EXPECT_EQ(ipv4Receiver.Next(), datagram);
  EXPECT_EQ(ipv6Receiver.Next(), "to six");
  EXPECT_EQ(ipv4Receiver.Next(), "again");
}

// Without IPv6 the socket is IPv4; a destination of the other family reopens it (which fails on
// such a machine) and the next IPv4 destination reopens it again.
TEST_F(UDPSocketTest, WithoutDualStackAnotherFamilyReopens) {
  const MachineWithoutIPv6 noIPv6;
  const std::unique_ptr<UDPSocket> socket = NotifierSocket();
  EXPECT_EQ(Send(*socket, "one", ipv4, ipv4Receiver), 3);
  EXPECT_EQ(Send(*socket, "two", ipv4, ipv4Receiver), 3);
  EXPECT_EQ(socket->OpenCountForTest(), 1u);

  EXPECT_FALSE(socket->EnsureOpen(AF_INET6));
  EXPECT_EQ(socket->OpenCountForTest(), 2u);
  EXPECT_EQ(socket->LastError(), EAFNOSUPPORT);

  EXPECT_EQ(Send(*socket, "three", ipv4, ipv4Receiver), 5);
  EXPECT_EQ(socket->OpenCountForTest(), 3u);
  EXPECT_EQ(ipv4Receiver.Next(), "one");
  EXPECT_EQ(ipv4Receiver.Next(), "two");
  EXPECT_EQ(ipv4Receiver.Next(), "three");
}

// A close for good is final: nothing reopens the socket, and sends fail with the last error at
// ENOTSOCK. A plain close lets the next use reopen.
TEST_F(UDPSocketTest, ACloseForGoodIsFinal) {
  const std::unique_ptr<UDPSocket> socket =
      UDPSocketOptions().UseDatagrams().OpenAtConstruction(true).Create();
  EXPECT_EQ(socket->OpenCountForTest(), 1u);
  socket->Close(false);
  EXPECT_EQ(Send(*socket, "reopened", ipv4, ipv4Receiver), 8);
  EXPECT_EQ(socket->OpenCountForTest(), 2u);

  socket->Close(true);
  EXPECT_EQ(socket->LastError(), 0);
  EXPECT_FALSE(socket->EnsureOpen(AF_INET));
  EXPECT_EQ(socket->LastError(), ENOTSOCK);
  const SocketAddress destination(ipv4, ipv4Receiver.Port(), true);
  EXPECT_EQ(socket->SendTo("x", 1, 0, destination), -1);
  EXPECT_EQ(socket->LastError(), ENOTSOCK);
  socket->Close(false);
  EXPECT_FALSE(socket->EnsureOpen(AF_INET));
  EXPECT_EQ(socket->OpenCountForTest(), 2u);
  EXPECT_EQ(ipv4Receiver.Next(), "reopened");
}

}  // namespace

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// Whether a socket without SO_REUSEADDR can bind the address and port: what a bind to port 0
// asks of each port it tries.
int BindErrorAt(const char* address, std::uint16_t port) {
  const HandleHolder socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in bound = IPv4SocketAddress(address, port);
  return ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 ? 0
                                                                                            : errno;
}

// A reserved port is taken on every address while it lives, nothing answers it, and an endpoint
// that listens on one loopback address holds its port on the others too, so that the relay under
// test, listening on 127.0.0.1 at port 0, is never given an endpoint's port.
TEST(ReservedPortTest, APortIsHeldOnEveryAddressAndAnEndpointsToo) {
  const ReservedPort reserved;
  EXPECT_EQ(BindErrorAt("127.0.0.1", reserved.Port()), EADDRINUSE);
  EXPECT_EQ(BindErrorAt("127.0.0.9", reserved.Port()), EADDRINUSE);
  EXPECT_THROW(ConnectTo("127.0.0.3", reserved.Port()), std::runtime_error);

  EchoEndpoint endpoint(EchoEndpoint::Mode::kClose);
  EXPECT_EQ(BindErrorAt("127.0.0.1", static_cast<std::uint16_t>(endpoint.Port())), EADDRINUSE);
  const HandleHolder client = ConnectTo("127.0.0.3", static_cast<std::uint16_t>(endpoint.Port()));
  EXPECT_TRUE(endpoint.WaitForConnections(1));
}

}  // namespace

#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/Relay/HeldByChild.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The server's end of a connection that a client of the test's own account made to a listener on
// the address, from the same address, as the server accepts it.
AcceptedSocket Accept(const char* address, const HTTPServerConfiguration& configuration,
                      HandleHolder& client) {
  const bool ipv6 = std::string(address) == "::1";
  HandleHolder listener(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage bound{};
  socklen_t length = 0;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    reinterpret_cast<sockaddr_in&>(bound) = IPv4SocketAddress(address, 0);
    length = sizeof(sockaddr_in);
  }
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0 ||
      ::listen(listener.Get(), 4) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  client = HandleHolder(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage source = bound;
  reinterpret_cast<sockaddr_in&>(source).sin_port = 0;  // the same place in both families
  if (!LeaveSourcePortToConnect(client.Get()) ||
      ::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), length) != 0 ||
      ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) {
    throw std::runtime_error("cannot connect");
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  HandleHolder accepted(::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                  SOCK_CLOEXEC));
  IPAddress peerAddress = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(peer));
  peerAddress.UnmapIPv4();
  return AcceptedSocket(std::move(accepted), nullptr, peerAddress, configuration);
}

// The agent is a peer at exactly the loopback address (127.0.0.1 or ::1) whose owner is a local
// client account (the test's own account is one) and whose socket another process holds: a
// connection that this process made itself is never its own agent, as a tunnel the relay dialled
// to its own port is not.
TEST(ComputerPeerCheckTest, TheAgentIsAnotherProcessOfAnAcceptedAccountAtTheLoopbackAddress) {
  ScratchDirectory scratch;
  const HTTPServerConfiguration configuration{"VYDRelay"};
  const struct {
    const char* address;
    bool heldByAnotherProcess;
    bool agent;
  } cases[] = {
      {"127.0.0.1", true, true},  {"127.0.0.1", false, false}, {"127.0.0.2", true, false},
      {"127.1.2.3", true, false}, {"::1", true, true},         {"::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.heldByAnotherProcess ? ", another process" : ""));
    if (std::string(c.address) == "::1" && !HasIPv6Loopback()) {
      continue;
    }
    HandleHolder client;
    const AcceptedSocket connection = Accept(c.address, configuration, client);
    std::optional<HeldByChild> elsewhere;
    if (c.heldByAnotherProcess) {
      elsewhere.emplace(std::move(client));
    }
    EXPECT_EQ(ComputerPeerCheck::IsLocalClientAgent(connection), c.agent);
  }
}

}  // namespace

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Platform/PortUse.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// A line of /proc/net/tcp or tcp6 as the system writes it: the local address's words from memory
// in hexadecimal, its port, a remote end, the state.
std::string Line(const char* address, std::uint16_t port, unsigned state) {
  std::uint32_t words[4] = {};
  std::size_t count = 1;
  if (::inet_pton(AF_INET, address, words) != 1) {
    EXPECT_EQ(::inet_pton(AF_INET6, address, words), 1) << address;
    count = 4;
  }
  std::string line = "   3: ";
  char text[16];
  for (std::size_t word = 0; word < count; ++word) {
    std::snprintf(text, sizeof text, "%08X", words[word]);
    line += text;
  }
  std::snprintf(text, sizeof text, ":%04X ", port);
  line += text;
  line += std::string(8 * count, '0') + ":0000 ";
  std::snprintf(text, sizeof text, "%02X", state);
  return line + text + " 00000000:00000000 00:00000000 00000000     0        0 4711 1\n";
}

const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A port's use is what the sockets on its address, or on the unspecified address, show; a listener
// outweighs a connection, which outweighs one closed lately; others' ports and addresses do not
// count, nor lines that cannot be read.
TEST(PortUseTest, TheTablesSayWhatHoldsThePort) {
  constexpr std::uint16_t kPort = 52311;
  const IPAddress loopback2("127.0.0.2");
  const IPAddress any("::");
  const struct {
    const char* name;
    std::string table;
    IPAddress address;
    PortUse use;
  } cases[] = {
      {"Nothing", kHeading, loopback2, PortUse::kUnknown},
      {"ATimeWait", Line("127.0.0.2", kPort, 0x06), loopback2, PortUse::kLingering},
      {"ClosingStates",
       Line("127.0.0.2", kPort, 0x04) + Line("127.0.0.2", kPort, 0x05) +
           Line("127.0.0.2", kPort, 0x09) + Line("127.0.0.2", kPort, 0x0B),
       loopback2, PortUse::kLingering},
      {"AnOpenConnectionOutweighsATimeWait",
       Line("127.0.0.2", kPort, 0x06) + Line("127.0.0.2", kPort, 0x01), loopback2,
       PortUse::kConnected},
      {"AClosedWaitIsStillHeld", Line("127.0.0.2", kPort, 0x08), loopback2, PortUse::kConnected},
      {"AListenerOutweighsAll",
       Line("127.0.0.2", kPort, 0x06) + Line("0.0.0.0", kPort, 0x0A) +
           Line("127.0.0.2", kPort, 0x01),
       loopback2, PortUse::kListening},
      {"AnotherPort", Line("127.0.0.2", kPort + 1, 0x0A), loopback2, PortUse::kUnknown},
      {"AnotherAddress", Line("127.0.0.3", kPort, 0x0A), loopback2, PortUse::kUnknown},
      {"AnotherAddressOfAnAnyBind", Line("127.0.0.3", kPort, 0x06), any, PortUse::kLingering},
      {"AMappedAddress", Line("::ffff:127.0.0.2", kPort, 0x06), loopback2, PortUse::kLingering},
      {"TheUnspecifiedIPv6Address", Line("::", kPort, 0x0A), loopback2, PortUse::kListening},
      {"AnIPv6Address", Line("2001:db8::7", kPort, 0x06), IPAddress("2001:db8::7"),
       PortUse::kLingering},
      {"LinesThatCannotBeRead",
       std::string(kHeading) + "   0: 0200007F:CC57\n   1: 0200007F 00000000:0000 0A\n" +
           "   2: 0200007G:CC57 00000000:0000 0A\n   3: 0200007F:1CC57 00000000:0000 0A\n" +
           "   4: 0200007F:CC57 00000000:0000 XY\n   5: 200007F:CC57 00000000:0000 0A\n",
       loopback2, PortUse::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPortUse(c.table, c.address, kPort), c.use);
  }
}

// On this machine's loopback: a port whose connection closed first on its side lingers in
// TIME-WAIT, and keeps a socket with SO_REUSEADDR from it when its own socket did not set it; a
// port with a listener is listened on.
TEST(PortUseTest, ATimeWaitOnLoopbackLingersAndAListenerListens) {
  const HandleHolder listener = ListenOnLoopback("127.0.0.2");
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in source = IPv4SocketAddress("127.0.0.2", 0);
  ASSERT_EQ(::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
  const std::uint16_t port = BoundPort(client.Get());
  const sockaddr_in target = IPv4SocketAddress("127.0.0.2", BoundPort(listener.Get()));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  HandleHolder accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_FALSE(accepted.IsEmpty());
  EXPECT_EQ(FindPortUse(IPAddress("127.0.0.2"), port), PortUse::kConnected);
  client.Reset();
  accepted.Reset();
  const std::int64_t deadline = Clock::System().MonotonicMicroseconds() + 20'000'000;
  while (FindPortUse(IPAddress("127.0.0.2"), port) != PortUse::kLingering &&
         Clock::System().MonotonicMicroseconds() < deadline) {
    ::usleep(10'000);
  }
  EXPECT_EQ(FindPortUse(IPAddress("127.0.0.2"), port), PortUse::kLingering);
  EXPECT_EQ(FindPortUse(IPAddress("::"), port), PortUse::kLingering);
  EXPECT_EQ(FindPortUse(IPAddress("127.0.0.3"), port), PortUse::kUnknown);
  HandleHolder again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(again.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in same = IPv4SocketAddress("127.0.0.2", port);
  EXPECT_NE(::bind(again.Get(), reinterpret_cast<const sockaddr*>(&same), sizeof same), 0);
  EXPECT_EQ(errno, EADDRINUSE);

  EXPECT_EQ(FindPortUse(IPAddress("127.0.0.2"), BoundPort(listener.Get())), PortUse::kListening);
}

}  // namespace

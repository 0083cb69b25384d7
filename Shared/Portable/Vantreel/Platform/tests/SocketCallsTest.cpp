#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// Which class each errno value raises, a real bind to a taken port among them, and SocketError's
// message.
TEST(SocketCallsTest, RaisesTheClassOfTheErrnoValue) {
  const HandleHolder holder = ListenOnLoopback();
  const std::function<void()> bindToTakenPort = [&] {
    const HandleHolder socket = CreateStreamSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SocketBind(socket.Get(), SocketAddress(IPAddress("127.0.0.2"), BoundPort(holder.Get()), false));
  };
  const auto raise = [](std::uint32_t code) { return [code] { RaiseSocketError(code); }; };
  const struct {
    const char* name;
    std::function<void()> call;
    const std::type_info& type;
  } cases[] = {
      {"bind to a held port", bindToTakenPort, typeid(SocketAddrInUse)},
      {"EINTR", raise(EINTR), typeid(SocketBusyError)},
      {"EINPROGRESS", raise(EINPROGRESS), typeid(SocketBusyError)},
      {"EMFILE", raise(EMFILE), typeid(SocketFileLimit)},
      {"ENFILE", raise(ENFILE), typeid(SocketFileLimit)},
      {"ECONNRESET", raise(ECONNRESET), typeid(SocketError)},
      {"EPIPE", raise(EPIPE), typeid(SocketError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "raised nothing";
    } catch (const DebuggableException& raised) {
      EXPECT_EQ(typeid(raised), c.type);
    }
  }
  try {
    errno = ECONNRESET;
    RaiseLastSocketError();
  } catch (const SocketError& raised) {
    EXPECT_EQ(raised.Code(), static_cast<std::uint32_t>(ECONNRESET));
    EXPECT_STREQ(raised.what(), "Socket Error: Connection reset by peer (errno 104)");
  }
}

// Two connected, non-blocking stream sockets.
struct SocketPair {
  HandleHolder ends[2];
  SocketPair() {
    int made[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, made), 0);
    ends[0].Reset(made[0]);
    ends[1].Reset(made[1]);
  }
};

TEST(SocketCallsTest, SendAndReceiveAdvanceTheirRangesByTheBytesMoved) {
  SocketPair pair;
  const std::string bytes = "hello";
  ConstByteRange range(bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(SocketSend(pair.ends[0].Get(), range, 0), 5u);
  EXPECT_EQ(range.begin, range.end);

  char received[8] = {};
  MutableByteRange peeked(received, received + 2);
  EXPECT_EQ(SocketReceive(pair.ends[1].Get(), peeked, MSG_PEEK), 2u);
  MutableByteRange room(received, received + sizeof received);
  EXPECT_EQ(SocketReceive(pair.ends[1].Get(), room, 0), 5u);
  EXPECT_EQ(std::string(received, room.position), "hello");
}

// A non-blocking socket with nothing to read, or no room to write, is a count of 0; only the
// peer's end of the stream is SocketClosedError.
TEST(SocketCallsTest, WouldBlockIsNothingAndTheEndOfTheStreamIsClosed) {
  SocketPair pair;
  char buffer[4096];
  MutableByteRange room(buffer, buffer + sizeof buffer);
  EXPECT_EQ(SocketReceive(pair.ends[1].Get(), room, 0), 0u);
  EXPECT_EQ(room.position, buffer);

  const std::string block(4096, 'x');
  std::size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {
    ConstByteRange pending(block.data(), block.data() + block.size());
    const std::size_t count = SocketSend(pair.ends[0].Get(), pending, 0);
    if (count == 0) {
      break;
    }
    sent += count;
  }
  EXPECT_GT(sent, 0u);
  ConstByteRange full(block.data(), block.data() + block.size());
  EXPECT_EQ(SocketSend(pair.ends[0].Get(), full, 0), 0u);
  EXPECT_EQ(full.begin, block.data());

  pair.ends[0].Reset();
  std::size_t drained = 0;
  try {
    for (;;) {
      MutableByteRange again(buffer, buffer + sizeof buffer);
      drained += SocketReceive(pair.ends[1].Get(), again, 0);
    }
  } catch (const SocketClosedError&) {
  }
  EXPECT_EQ(drained, sent);
}

// The count of what the peer took: nothing before a byte went, then what its receive buffer took
// (never more than was written), and more once it reads; what it has not taken is held until then.
// A socket that is not TCP has no count.
TEST(SocketCallsTest, TheAcknowledgedBytesAreWhatThePeerTook) {
  const HandleHolder listener = ListenOnLoopback();
  const ConnectedPair pair = ConnectPair(listener.Get());
  EXPECT_EQ(SocketBytesAcknowledged(pair.server.Get()), 0u);
  SetNonBlocking(pair.server.Get());
  const std::string block(65536, 'x');
  std::uint64_t written = 0;
  for (;;) {
    ConstByteRange pending(block.data(), block.data() + block.size());
    const std::size_t count = SocketSend(pair.server.Get(), pending, 0);
    if (count == 0) {
      break;
    }
    written += count;
  }
  // The reader's kernel acknowledges as its buffer takes the bytes, at once on loopback.
  const std::uint64_t before = SocketBytesAcknowledged(pair.server.Get()).value_or(0);
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, written);
  EXPECT_GT(SocketBytesUnacknowledged(pair.server.Get()).value_or(0), 0u);
  // Read to the last byte, the count follows up to all that was written.
  char buffer[65536];
  for (std::uint64_t read = 0; read < written;) {
    const ssize_t count = ::recv(pair.client.Get(), buffer, sizeof buffer, 0);
    ASSERT_GT(count, 0);
    read += static_cast<std::uint64_t>(count);
  }
  std::uint64_t after = before;
  for (int look = 0; look < 10'000 && after < written; ++look) {
    ::usleep(1000);
    after = SocketBytesAcknowledged(pair.server.Get()).value_or(0);
  }
  EXPECT_EQ(after, written);
  EXPECT_EQ(SocketBytesUnacknowledged(pair.server.Get()), 0u);

  SocketPair unix;
  EXPECT_EQ(SocketBytesAcknowledged(unix.ends[0].Get()), std::nullopt);
  EXPECT_EQ(SocketBytesAcknowledged(-1), std::nullopt);
  EXPECT_EQ(SocketBytesUnacknowledged(-1), std::nullopt);
}

// A peer that is gone gives a SocketError for EPIPE, not a SIGPIPE that ends the process.
TEST(SocketCallsTest, SendToAClosedPeerRaisesInsteadOfSignalling) {
  SocketPair pair;
  pair.ends[1].Reset();
  const std::string bytes = "x";
  ConstByteRange range(bytes.data(), bytes.data() + bytes.size());
  try {
    SocketSend(pair.ends[0].Get(), range, 0);
    ADD_FAILURE() << "raised nothing";
  } catch (const SocketError& raised) {
    EXPECT_EQ(raised.Code(), static_cast<std::uint32_t>(EPIPE));
  }
  EXPECT_EQ(range.begin, bytes.data());
}

// With nothing to watch, a select sleeps for its time-out on the process's clock; a negative
// time-out then returns at once.
TEST(SocketCallsTest, SelectWithoutSocketsSleepsForItsTimeOut) {
  FakeClock clock;
  const ScopedClock installed(clock);
  clock.SetAdvanceOnWait(true);
  const std::int64_t start = clock.MonotonicMicroseconds();
  pollfd none{-1, POLLIN, 0};
  EXPECT_EQ(SocketSelect(nullptr, 0, 10'000), 0);
  EXPECT_EQ(SocketSelect(&none, 1, 5'000), 0);
  EXPECT_EQ(SocketSelect(nullptr, 0, -1), 0);
  EXPECT_EQ(clock.WaitLengths(), (std::vector<std::int64_t>{10'000, 5'000}));
  EXPECT_EQ(clock.MonotonicMicroseconds() - start, 15'000);
}

TEST(SocketCallsTest, WaitsSeeDataRoomAndHangUpAndNeverAMissingSocket) {
  FakeClock clock;
  const ScopedClock installed(clock);
  clock.SetAdvanceOnWait(true);
  const std::int64_t start = clock.MonotonicMicroseconds();
  SocketPair pair;
  EXPECT_FALSE(WaitReadable(pair.ends[1].Get(), 10'000));
  EXPECT_TRUE(WaitWritable(pair.ends[1].Get(), 10'000));
  ASSERT_EQ(::write(pair.ends[0].Get(), "x", 1), 1);
  EXPECT_TRUE(WaitReadable(pair.ends[1].Get(), 10'000));
  EXPECT_FALSE(WaitReadable(-1, 10'000));
  EXPECT_FALSE(WaitWritable(-1, 10'000));
  // Only the three waits that found nothing took their time.
  EXPECT_EQ(clock.MonotonicMicroseconds() - start, 30'000);

  // A hang-up is readable, so that the read meets the end.
  SocketPair closed;
  closed.ends[0].Reset();
  EXPECT_TRUE(WaitReadable(closed.ends[1].Get(), 10'000));
}

// CreateSocket answers with an empty holder and errno rather than raising, and makes the socket
// the dual-stack system wants.
TEST(SocketCallsTest, CreateSocketFollowsTheSocketSystemAndItsCensus) {
  {
    ASSERT_FALSE(StartSocketSystem(0, 0, nullptr, [] { return std::int32_t{ENETDOWN}; }));
    errno = 0;
    EXPECT_TRUE(CreateSocket(AF_INET, 0, SOCK_DGRAM, 0, false).IsEmpty());
    EXPECT_EQ(errno, ENETDOWN);
  }
  const StartedSocketSystem started;
  {
    const MachineWithoutIPv6 noIPv6;
    EXPECT_FALSE(IsDualStack());
    errno = 0;
    EXPECT_TRUE(CreateSocket(AF_INET6, 0, SOCK_DGRAM, 0, true).IsEmpty());
    EXPECT_EQ(errno, EAFNOSUPPORT);
    const HandleHolder ipv4 = CreateSocket(AF_INET, 0, SOCK_DGRAM, 0, true);
    ASSERT_FALSE(ipv4.IsEmpty());
    int family = 0;
    socklen_t length = sizeof family;
    ASSERT_EQ(::getsockopt(ipv4.Get(), SOL_SOCKET, SO_DOMAIN, &family, &length), 0);
    EXPECT_EQ(family, AF_INET);
  }

  const HandleHolder timed = CreateSocket(AF_INET, 2'500'999, SOCK_STREAM, IPPROTO_TCP, false);
  ASSERT_FALSE(timed.IsEmpty());
  timeval timeout{};
  socklen_t length = sizeof timeout;
  ASSERT_EQ(::getsockopt(timed.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 2);
  EXPECT_EQ(timeout.tv_usec, 500'000);
  ASSERT_EQ(::getsockopt(timed.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 2);
  EXPECT_EQ(::fcntl(timed.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 here";
  }
  ASSERT_TRUE(IsDualStack());
  const HandleHolder dual = CreateSocket(AF_INET, 0, SOCK_DGRAM, 0, true);
  ASSERT_FALSE(dual.IsEmpty());
  int family = 0;
  int v6Only = 1;
  length = sizeof family;
  ASSERT_EQ(::getsockopt(dual.Get(), SOL_SOCKET, SO_DOMAIN, &family, &length), 0);
  ASSERT_EQ(::getsockopt(dual.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, &length), 0);
  EXPECT_EQ(family, AF_INET6);
  EXPECT_EQ(v6Only, 0);
}

// The census counts what the machine has, and the protocol lookup picks the count the socket's
// family, type and protocol need.
TEST(SocketCallsTest, TheCensusAnswersByFamilyTypeAndProtocol) {
  SocketProtocolCensus census;
  census.ipv4 = 1;
  census.tcpOverIPv4 = 1;
  census.udpOverIPv6 = 1;
  census.ipv6 = 1;
  const struct {
    int family, protocol, type;
    std::int32_t count;
  } cases[] = {
      {AF_INET, IPPROTO_TCP, SOCK_STREAM, 1},
      {AF_INET, IPPROTO_UDP, SOCK_DGRAM, 0},
      {AF_INET, 0, SOCK_DGRAM, 1},
      {AF_INET, IPPROTO_UDP, SOCK_RAW, 1},
      {AF_INET6, IPPROTO_TCP, SOCK_STREAM, 0},
      {AF_INET6, IPPROTO_UDP, SOCK_DGRAM, 1},
      {AF_INET6, IPPROTO_ICMPV6, SOCK_DGRAM, 0},
      {AF_UNIX, 0, SOCK_STREAM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + std::to_string(c.protocol));
    EXPECT_EQ(census.ProtocolCount(c.family, c.protocol, c.type), c.count);
  }

  const SocketProtocolCensus machine = CountSocketProtocols();
  EXPECT_TRUE(machine.HasIPv4());
  EXPECT_EQ(machine.HasIPv6(), HasIPv6Loopback());

  // The socket system answers from the census it was given, not from the machine.
  const StartedSocketSystem started;
  const MachineWithoutIPv6 noIPv6;
  const SocketSystem& system = SocketSystem::Instance();
  EXPECT_EQ(system.ProtocolCount(AF_INET6, IPPROTO_TCP, SOCK_STREAM), 0);
  EXPECT_EQ(system.ProtocolCount(AF_INET6, IPPROTO_UDP, SOCK_DGRAM), 0);
  EXPECT_EQ(system.ProtocolCount(AF_INET, IPPROTO_TCP, SOCK_STREAM), 1);
}

TEST(SocketCallsTest, ParsesTheAddressFamilyPreference) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"Ipv6ThenIpv4", 1}, {"ipv6thenipv4", 1}, {"IPV6THENIPV4", 1},
      {"onlyipv4", 3},     {"OnlyIpv4", 3},     {"", 0},
      {"IPv6", 0},         {"OnlyIpv6", 0},     {"OnlyIpv4 ", 0},
  };
  for (const auto& [text, family] : cases) {
    EXPECT_EQ(ParseIPCommunicationFamily(text), family) << text;
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <typeinfo>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

namespace {

// Which class each errno value raises, and SocketError's message.
TEST(SocketCallsTest, RaisesTheClassOfTheErrnoValue) {
  struct Case {
    std::uint32_t code;
    const std::type_info& type;
  };
  const Case cases[] = {
      {EINTR, typeid(SocketBusyError)},  {EINPROGRESS, typeid(SocketBusyError)},
      {EMFILE, typeid(SocketFileLimit)}, {EADDRINUSE, typeid(SocketAddrInUse)},
      {ECONNRESET, typeid(SocketError)}, {EPIPE, typeid(SocketError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      RaiseSocketError(c.code);
    } catch (const DebuggableException& raised) {
      EXPECT_EQ(typeid(raised), c.type);
    }
  }
  try {
    errno = ECONNRESET;
    RaiseLastSocketError();
  } catch (const SocketError& raised) {
    EXPECT_EQ(raised.Code(), static_cast<std::uint32_t>(ECONNRESET));
    EXPECT_STREQ(raised.what(), "Socket Error: Windows Error 0x68: Connection reset by peer");
  }
}

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int end : ends) {
      if (end >= 0) {
        ::close(end);
      }
    }
  }
};

TEST(SocketCallsTest, SendAdvancesTheRangeByTheBytesSent) {
  SocketPair pair;
  const std::string bytes = "hello";
  ConstByteRange range(bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(SocketSend(pair.ends[0], range, 0), 5u);
  EXPECT_EQ(range.begin, range.end);
  char received[8] = {};
  EXPECT_EQ(::read(pair.ends[1], received, sizeof received), 5);
  EXPECT_EQ(std::string(received, 5), "hello");
}

// A peer that is gone gives a SocketError for EPIPE, not a SIGPIPE that ends the process.
TEST(SocketCallsTest, SendToAClosedPeerRaisesInsteadOfSignalling) {
  SocketPair pair;
  ::close(pair.ends[1]);
  pair.ends[1] = -1;
  const std::string bytes = "x";
  ConstByteRange range(bytes.data(), bytes.data() + bytes.size());
  try {
    SocketSend(pair.ends[0], range, 0);
    ADD_FAILURE() << "raised nothing";
  } catch (const SocketError& raised) {
    EXPECT_EQ(raised.Code(), static_cast<std::uint32_t>(EPIPE));
  }
  EXPECT_EQ(range.begin, bytes.data());
}

TEST(SocketCallsTest, ParsesTheAddressFamilyPreference) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"Ipv6ThenIpv4", 1}, {"IPV6THENIPV4", 1}, {"onlyipv4", 3}, {"", 0},
      {"OnlyIpv6", 0},     {"OnlyIpv4 ", 0},
  };
  for (const auto& [text, family] : cases) {
    EXPECT_EQ(ParseIPCommunicationFamily(text), family) << text;
  }
}

}  // namespace

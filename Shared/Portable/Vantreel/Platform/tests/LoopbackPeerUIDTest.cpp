#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// The account of other local programs in the tests that need root.
constexpr uid_t kNobody = 65534;

// A connection over ::1: client and accepted ends.
ConnectedPair ConnectIPv6() {
  HandleHolder listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_addr = in6addr_loopback;
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(listener.Get(), 4) != 0) {
    throw std::runtime_error("cannot listen on ::1");
  }
  ConnectedPair pair;
  pair.client = HandleHolder(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bound.sin6_port = htons(BoundPort(listener.Get()));
  if (::connect(pair.client.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    throw std::runtime_error("cannot connect to ::1");
  }
  pair.server = HandleHolder(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

TEST(LoopbackPeerUIDTest, NamesTheOwnerOfTheOtherEndOfAnIPv4Connection) {
  const HandleHolder listener = ListenOnLoopback();
  const ConnectedPair pair = ConnectPair(listener.Get());
  EXPECT_EQ(LoopbackPeerUID(pair.server.Get()), std::optional<std::uint32_t>(::geteuid()));
  // Either end can ask about the other.
  EXPECT_EQ(LoopbackPeerUID(pair.client.Get()), std::optional<std::uint32_t>(::geteuid()));
}

// A connection this process made to itself: each end's peer socket is among this process's own
// descriptors, and a socket that is gone is not.
TEST(LoopbackPeerUIDTest, AConnectionToItselfIsOwnedByThisProcess) {
  const HandleHolder listener = ListenOnLoopback();
  ConnectedPair pair = ConnectPair(listener.Get());
  const std::optional<LoopbackPeerSocket> client = LoopbackPeer(pair.server.Get());
  const std::optional<LoopbackPeerSocket> server = LoopbackPeer(pair.client.Get());
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->uid, ::geteuid());
  EXPECT_NE(client->inode, server->inode);
  EXPECT_TRUE(IsSocketOfThisProcess(client->inode));
  EXPECT_TRUE(IsSocketOfThisProcess(server->inode));
  pair.client.Reset();
  EXPECT_FALSE(IsSocketOfThisProcess(client->inode));
}

// A dual-stack listener sees an IPv4 client as an IPv4-mapped address.
TEST(LoopbackPeerUIDTest, FindsAnIPv4PeerSeenThroughAMappedAddress) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  HandleHolder listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int off = 0;
  ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  const HandleHolder client = ConnectTo("127.0.0.1", BoundPort(listener.Get()), "127.0.0.3");
  const HandleHolder server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(LoopbackPeerUID(server.Get()), std::optional<std::uint32_t>(::geteuid()));
}

TEST(LoopbackPeerUIDTest, NamesTheOwnerOverIPv6Loopback) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const ConnectedPair pair = ConnectIPv6();
  EXPECT_EQ(LoopbackPeerUID(pair.server.Get()), std::optional<std::uint32_t>(::geteuid()));
}

// A client that sent its request and closed first lingers as an orphan (FIN_WAIT2, no inode) whose
// owner reads as 0, root's ID: it names no owner, whoever made it. Needs root to make a client of
// another account.
TEST(LoopbackPeerUIDTest, NamesNoOwnerForAClientThatClosedFirst) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can connect as another account";
  }
  const HandleHolder listener = ListenOnLoopback();
  const std::uint16_t clientPort =
      SendAndCloseAs(kNobody, "127.0.0.2", BoundPort(listener.Get()), "x");
  ASSERT_NE(clientPort, 0);
  ASSERT_TRUE(WaitForOrphanedEntry(clientPort));
  const HandleHolder server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  char byte;
  ASSERT_EQ(::recv(server.Get(), &byte, 1, 0), 1);
  EXPECT_EQ(LoopbackPeerUID(server.Get()), std::nullopt);
}

// The peer is told apart by its owner, not by its address: a client of another account on the same
// loopback address is named as that account. Needs root to make such a client.
TEST(LoopbackPeerUIDTest, NamesAnotherAccountsClientAsThatAccount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can connect as another account";
  }
  const HandleHolder listener = ListenOnLoopback();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const HandleHolder readyRead(ready[0]);
  HandleHolder readyWrite(ready[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: become nobody, connect, wait for the parent's word.
    ::close(ready[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = IPv4SocketAddress("127.0.0.2", BoundPort(listener.Get()));
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target)) {
      ::_exit(3);
    }
    char byte;
    ::read(ready[0], &byte, 1);
    ::_exit(0);
  }
  const HandleHolder server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(LoopbackPeerUID(server.Get()), std::optional<std::uint32_t>(kNobody));
  // The child's socket is not among this process's descriptors.
  EXPECT_FALSE(IsSocketOfThisProcess(LoopbackPeer(server.Get())->inode));
  readyWrite.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LoopbackPeerUIDTest, RaisesForADescriptorThatIsNoConnection) {
  const HandleHolder unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_THROW(LoopbackPeerUID(unconnected.Get()), SocketError);
}

}  // namespace

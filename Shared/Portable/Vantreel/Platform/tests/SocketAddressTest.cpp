/*
 * Checks how a SocketAddress turns an IP address, a port and a wish for IPv4 mapping into a native
 * sockaddr, and how it behaves as a member of an intrusive list. The first test reads results back
 * through Text, so family, port byte order and scope are checked together. The second covers
 * unlinking on destruction and copying.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/IntrusiveList.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// Family() picks which sockaddr type the bytes are read as. The scope is added for IPv6 alone, so
// a mapped address also shows one.
std::string Text(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.Family() == AF_INET6) {
    const auto& native = reinterpret_cast<const sockaddr_in6&>(*address.Address());
    ::inet_ntop(AF_INET6, &native.sin6_addr, text, sizeof text);
    return std::string(text) + " port " + std::to_string(ntohs(native.sin6_port)) + " scope " +
           std::to_string(native.sin6_scope_id);
  }
  const auto& native = reinterpret_cast<const sockaddr_in&>(*address.Address());
  ::inet_ntop(AF_INET, &native.sin_addr, text, sizeof text);
  return std::string(text) + " port " + std::to_string(ntohs(native.sin_port));
}

// IPv4 addresses are mapped into IPv6 only for a dual-stack system that is asked to; zones become
// scope ids.
TEST(SocketAddressTest, BuildsTheNativeFormTheSocketWillUse) {
  const StartedSocketSystem started;
  {
    // Mapping is asked for but refused while noIPv6 lives; the block ends it before the mapped
    // case below.
    const MachineWithoutIPv6 noIPv6;
    const SocketAddress plain(IPAddress("127.0.0.2"), 52311, true);
    EXPECT_EQ(plain.Family(), AF_INET);
    EXPECT_EQ(plain.Length(), sizeof(sockaddr_in));
    EXPECT_FALSE(plain.IsMapped());
    EXPECT_EQ(Text(plain), "127.0.0.2 port 52311");
  }
  const SocketAddress unmappedWish(IPAddress("10.1.2.3"), 80, false);
  EXPECT_EQ(Text(unmappedWish), "10.1.2.3 port 80");

  const SocketAddress zoned(IPAddress("fe80::1%4"), 1, false);
  EXPECT_EQ(Text(zoned), "fe80::1 port 1 scope 4");
  const SocketAddress named(IPAddress("fe80::1%lo"), 1, false);
  // The kernel assigns interface numbers, so the expected scope is looked up rather than written
  // down.
  EXPECT_EQ(Text(named), "fe80::1 port 1 scope " + std::to_string(::if_nametoindex("lo")));
  EXPECT_FALSE(SocketAddress(IPAddress("fe80::1%nosuchif0"), 1, false).IsValid());
  EXPECT_FALSE(SocketAddress(IPAddress(), 1, false).IsValid());
  // An address already written in mapped form counts as mapped even though mapping was not asked
  // for.
  const SocketAddress given(IPAddress("::ffff:10.0.0.1"), 7, false);
  EXPECT_TRUE(given.IsMapped());
  EXPECT_EQ(given.IPv4Form().sin_addr.s_addr, htonl(0x0A000001));

  // Skipping this late lets the checks above run on machines without IPv6.
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 here";
  }
  const SocketAddress mapped(IPAddress("127.0.0.2"), 52311, true);
  EXPECT_EQ(mapped.Family(), AF_INET6);
  EXPECT_EQ(mapped.Length(), sizeof(sockaddr_in6));
  EXPECT_TRUE(mapped.IsMapped());
  EXPECT_EQ(Text(mapped), "::ffff:127.0.0.2 port 52311 scope 0");
  EXPECT_EQ(mapped.IPv4Form().sin_port, htons(52311));
  EXPECT_EQ(mapped.IPv4Form().sin_addr.s_addr, htonl(0x7F000002));
}

// Addresses kept in a list: one destroyed while listed leaves the list whole, and a copy is in no
// list.
TEST(SocketAddressTest, ListedAddressesUnlinkThemselvesAndCopiesAreUnlisted) {
  IntrusiveList<SocketAddress> list;
  SocketAddress first(IPAddress("127.0.0.2"), 1, false);
  auto middle = std::make_unique<SocketAddress>(IPAddress("127.0.0.3"), 2, false);
  SocketAddress last(IPAddress("127.0.0.4"), 3, false);
  list.PushBack(first);
  list.PushBack(*middle);
  list.PushBack(last);
  IntrusiveList<SocketAddress>::Iterator iterator(list);
  // The iterator starts before the first element, so two steps reach middle.
  iterator.Next();
  iterator.Next();
  EXPECT_EQ(iterator.Current(), middle.get());

  const SocketAddress copy = *middle;
  EXPECT_FALSE(copy.IsListed());
  EXPECT_EQ(Text(copy), "127.0.0.3 port 2");
  // This destroys the very element the iterator stands on; the iterator must still go on to last.
  middle.reset();
  EXPECT_EQ(IntrusiveList<SocketAddress>::Next(first), &last);
  EXPECT_EQ(iterator.Next(), &last);
}

}  // namespace

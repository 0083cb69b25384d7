#pragma once
#include <cstdint>

// Which protocols the machine has: the census that the socket system's start takes (SocketSystem.h)
// by probing, a socket of each family and type made and closed at once. From it the start decides
// whether the relay's sockets are dual stack (one AF_INET6 socket, IPV6_V6ONLY 0, serving IPv4
// peers as ::ffff:a.b.c.d). Family, type and protocol numbers are the system's (AF_INET6 is 10,
// SOCK_RAW 3, IPPROTO_UDP 17).

// The census: each count is 1 when the probe's socket could be made, 0 when not (the family or
// the protocol is missing or refused).
struct SocketProtocolCensus {
  std::int32_t tcp = 0;
  std::int32_t udp = 0;
  std::int32_t ipv4 = 0;
  std::int32_t ipv6 = 0;
  std::int32_t tcpOverIPv4 = 0;
  std::int32_t tcpOverIPv6 = 0;
  std::int32_t udpOverIPv4 = 0;
  std::int32_t udpOverIPv6 = 0;

  bool HasIPv4() const noexcept { return ipv4 > 0; }
  bool HasIPv6() const noexcept { return ipv6 > 0; }
  // For AF_INET: the IPv4 count when the protocol is below 1 or the type is SOCK_RAW, else the
  // TCP-over-IPv4 count for IPPROTO_TCP, the UDP-over-IPv4 count for IPPROTO_UDP, 0 for any other;
  // AF_INET6 likewise with the IPv6 counts; 0 for any other family.
  std::int32_t ProtocolCount(int family, int protocol, int type) const noexcept;
};

// Probes the machine: a stream and a datagram socket of AF_INET and of AF_INET6. IPv4 and IPv6
// count when either of their sockets could be made.
SocketProtocolCensus CountSocketProtocols();

// Where the socket system takes its census from: the machine's probe (CountSocketProtocols), or a
// test's census of another machine.
using SocketProtocolProbe = SocketProtocolCensus (*)();

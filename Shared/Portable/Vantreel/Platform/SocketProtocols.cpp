/*
 * Finds out which kinds of socket the machine allows by making four of them, and answers later
 * questions from the counts kept, without another system call. The figures are those of the moment
 * of the probe.
 */
#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

// 1 when a socket of the family, type and protocol can be made now.
std::int32_t Probe(int family, int type, int protocol) {
  // The holder closes the descriptor on return, so a probe leaves nothing open.
  const HandleHolder probe(::socket(family, type | SOCK_CLOEXEC, protocol));
  return probe.IsEmpty() ? 0 : 1;
}

}  // namespace

std::int32_t SocketProtocolCensus::ProtocolCount(int family, int protocol,
                                                 int type) const noexcept {
  const bool ipv4 = family == AF_INET;
  if (!ipv4 && family != AF_INET6) {
    return 0;
  }
  // Tested before the protocols, so a raw socket naming IPPROTO_UDP gets the family's count.
  if (protocol < 1 || type == SOCK_RAW) {
    return ipv4 ? this->ipv4 : ipv6;
  }
  if (protocol == IPPROTO_TCP) {
    return ipv4 ? tcpOverIPv4 : tcpOverIPv6;
  }
  if (protocol == IPPROTO_UDP) {
    return ipv4 ? udpOverIPv4 : udpOverIPv6;
  }
  return 0;
}

SocketProtocolCensus CountSocketProtocols() {
  SocketProtocolCensus result;
  result.tcpOverIPv4 = Probe(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  result.udpOverIPv4 = Probe(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  result.tcpOverIPv6 = Probe(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  result.udpOverIPv6 = Probe(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  // These sums reach 2 when both families work, while ipv4 and ipv6 are cut to 0 or 1.
  result.tcp = result.tcpOverIPv4 + result.tcpOverIPv6;
  result.udp = result.udpOverIPv4 + result.udpOverIPv6;
  result.ipv4 = result.tcpOverIPv4 + result.udpOverIPv4 > 0 ? 1 : 0;
  result.ipv6 = result.tcpOverIPv6 + result.udpOverIPv6 > 0 ? 1 : 0;
  return result;
}

/*
 * Turns an IP address and a port into the native structure that socket calls take. The constructor
 * picks one of three layouts: IPv6, IPv4 mapped into IPv6, or plain IPv4. The valid flag is set
 * last, so each early return leaves an address that is not valid and has length 0.
 */
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"

namespace {

// The scope id of a zone text: its decimal value, or the index of the interface of that name; 0
// with false when it is neither.
bool ScopeIdOfZone(UText<UTF8> zone, std::uint32_t& scopeId) {
  // The whole zone must be digits: "12ab" stops at "a" and is then looked up as an interface name,
  // as is a number too large for 32 bits.
  const auto [end, error] = std::from_chars(zone.begin(), zone.end(), scopeId);
  if (error == std::errc() && end == zone.end()) {
    return true;
  }
  scopeId = ::if_nametoindex(zone.StdString().c_str());
  return scopeId != 0;
}

}  // namespace

SocketAddress::SocketAddress() noexcept {
  storage_.ipv4.sin_family = AF_INET;
  length_ = sizeof(sockaddr_in);
  valid_ = true;
}

SocketAddress::SocketAddress(const IPAddress& address, std::uint16_t port,
                             bool mapToIPv6) noexcept {
  if (!address.IsValid()) {
    return;
  }
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  if (address.IsIPv6()) {
    storage_.ipv6.sin6_family = AF_INET6;
    storage_.ipv6.sin6_port = htons(port);
    std::memcpy(&storage_.ipv6.sin6_addr, bytes.data(), bytes.size());
    if (!address.Zone().IsEmpty()) {
      std::uint32_t scopeId = 0;
      if (!ScopeIdOfZone(address.Zone(), scopeId)) {
        // Drops the family, port and address already written, so no half-built address remains.
        storage_ = Storage{};
        return;
      }
      storage_.ipv6.sin6_scope_id = scopeId;
    }
    family_ = AF_INET6;
    length_ = sizeof(sockaddr_in6);
    // An address given in mapped form counts as mapped even when mapToIPv6 is false.
    mapped_ = address.IsIPv4Mapped();
  } else if (mapToIPv6 && IsDualStack()) {
    storage_.ipv6.sin6_family = AF_INET6;
    storage_.ipv6.sin6_port = htons(port);
    storage_.ipv6.sin6_addr.s6_addr[10] = 0xFF;
    storage_.ipv6.sin6_addr.s6_addr[11] = 0xFF;
    std::copy(bytes.begin() + 12, bytes.end(), storage_.ipv6.sin6_addr.s6_addr + 12);
    family_ = AF_INET6;
    length_ = sizeof(sockaddr_in6);
    mapped_ = true;
  } else {
    storage_.ipv4.sin_family = AF_INET;
    storage_.ipv4.sin_port = htons(port);
    // The four IPv4 bytes are the last of the 16 and already in network order, so unlike the port
    // they are copied without conversion.
    std::memcpy(&storage_.ipv4.sin_addr, bytes.data() + 12, 4);
    length_ = sizeof(sockaddr_in);
  }
  if (mapped_) {
    ipv4Form_.sin_family = AF_INET;
    ipv4Form_.sin_port = htons(port);
    std::memcpy(&ipv4Form_.sin_addr, bytes.data() + 12, 4);
  }
  valid_ = true;
}

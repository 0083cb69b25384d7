#include "Relay/EDRRelay/EDRDialPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The plain IPv4 form of an IPv4-mapped address, zone dropped: what the kernel dials.
IPAddress Dialled(IPAddress address) {
  address.UnmapIPv4();
  return address;
}

bool IsLoopbackOrUnspecified(const IPAddress& address) {
  const auto& bytes = address.AddressBytes();
  if (!address.IsIPv6()) {
    return bytes[12] == 127 || bytes[12] == 0;
  }
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] <= 1;
}

bool IsLinkLocal(const IPAddress& address) {
  const auto& bytes = address.AddressBytes();
  if (!address.IsIPv6()) {
    return bytes[12] == 169 && bytes[13] == 254;
  }
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IsSameAddress(const IPAddress& a, const IPAddress& b) {
  return a.IsIPv6() == b.IsIPv6() && a.AddressBytes() == b.AddressBytes();
}

}  // namespace

EDRDialPolicy::EDRDialPolicy(std::optional<IPAddress> literal, std::vector<std::uint16_t> ownPorts,
                             MachineAddressList machineAddresses)
    : literal_(std::move(literal)),
      ownPorts_(std::move(ownPorts)),
      machineAddresses_(machineAddresses) {
  if (literal_) {
    literal_ = Dialled(*literal_);
  }
  std::erase(ownPorts_, std::uint16_t{0});
}

std::optional<IPAddress> EDRDialPolicy::LiteralAddressOf(std::string_view host,
                                                         ConnectListMatch match) {
  if (match != ConnectListMatch::kExact || host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  sockaddr_storage address{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    const std::string text(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) {
      return std::nullopt;
    }
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) {
      return std::nullopt;
    }
  }
  return IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(address));
}

std::uint16_t EDRDialPolicy::PortOf(const sockaddr_storage& address) noexcept {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::optional<std::string> EDRDialPolicy::RefusalOf(const sockaddr_storage& address,
                                                    bool throughEntry) const {
  const IPAddress dialled =
      Dialled(IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(address)));
  if (!dialled.IsValid()) {
    return "not an IP address";
  }
  if (std::find(ownPorts_.begin(), ownPorts_.end(), PortOf(address)) != ownPorts_.end()) {
    bool local = IsLoopbackOrUnspecified(dialled);
    if (!local) {
      for (const IPAddress& own : machineAddresses_()) {
        local = local || IsSameAddress(Dialled(own), dialled);
      }
    }
    if (local) {
      return "the relay's own port";
    }
  }
  const bool isLiteral = literal_ && IsSameAddress(*literal_, dialled);
  if (throughEntry && !isLiteral && (IsLoopbackOrUnspecified(dialled) || IsLinkLocal(dialled))) {
    return "a local address reached through a name or a suffix entry";
  }
  return std::nullopt;
}

/*
 * Decides whether an address leads back to this machine or its link, and lists the addresses to
 * judge by. The loopback, link and machine tests first reduce an address with JudgedAddress, so an
 * IPv4 address wrapped in IPv6 is judged as the IPv4 address it carries. MayDialOffThisMachine
 * joins these tests with a fresh MachineAddresses list, while HostAddresses resolves a name into
 * addresses. Both lists hold an address once, in the order the system gave.
 */
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

namespace {

struct InterfaceListFreer {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

struct AddressInfoFreer {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

// Adds the address of the socket address when it is one and not listed yet.
void AddOnce(const sockaddr& socketAddress, std::vector<IPAddress>& addresses) {
  const IPAddress address = IPAddress::FromSocketAddress(socketAddress);
  if (address.IsValid() &&
      std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
    addresses.push_back(address);
  }
}

}  // namespace

IPAddress DialledAddress(IPAddress address) noexcept {
  address.UnmapIPv4();
  return address;
}

bool IsSameDialledAddress(const IPAddress& a, const IPAddress& b) noexcept {
  const IPAddress first = DialledAddress(a);
  const IPAddress second = DialledAddress(b);
  return first.IsIPv6() == second.IsIPv6() && first.AddressBytes() == second.AddressBytes();
}

IPAddress JudgedAddress(IPAddress address) noexcept {
  address = DialledAddress(address);
  if (!address.IsIPv6()) {
    return address;
  }
  const auto& bytes = address.AddressBytes();
  const auto zeroFrom = [&bytes](std::size_t first, std::size_t end) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end),
                       [](std::uint8_t b) { return b == 0; });
  };
  // ::/96 but :: and ::1, which are IPv6's own unspecified and loopback addresses.
  const bool compatible = zeroFrom(0, 12) && !(zeroFrom(12, 15) && bytes[15] <= 1);
  // 64:ff9b::/96, the well-known prefix of NAT64 translators.
  const bool translated = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff &&
                          bytes[3] == 0x9b && zeroFrom(4, 12);
  // Both forms carry the IPv4 address in the last four bytes: 64:ff9b::7f00:1 ends in 7f 00 00 01
  // and is judged as 127.0.0.1.
  if (compatible || translated) {
    return IPAddress(IPAddress::IPv4{{bytes[12], bytes[13], bytes[14], bytes[15]}});
  }
  return address;
}

bool IsLoopbackOrUnspecified(const IPAddress& address) noexcept {
  const IPAddress judged = JudgedAddress(address);
  const auto& bytes = judged.AddressBytes();
  if (!judged.IsIPv6()) {
    return bytes[12] == 127 || bytes[12] == 0;
  }
  // Fifteen zero bytes and a last one of 0 or 1 leave just :: and ::1.
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] <= 1;
}

bool IsLinkLocal(const IPAddress& address) noexcept {
  const IPAddress judged = JudgedAddress(address);
  const auto& bytes = judged.AddressBytes();
  if (!judged.IsIPv6()) {
    return bytes[12] == 169 && bytes[13] == 254;
  }
  // This is fe80::/10: the mask keeps the top two bits of the second byte, so febf::1 passes (bf
  // gives 80) and fec0::1 does not (c0 stays c0).
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IsThisMachineAddress(const IPAddress& address,
                          const std::vector<IPAddress>& machine) noexcept {
  const IPAddress judged = JudgedAddress(address);
  return IsLoopbackOrUnspecified(judged) ||
         std::any_of(machine.begin(), machine.end(), [&judged](const IPAddress& own) {
           // The listed address is reduced as well, so both sides are compared in the same form.
           const IPAddress ownJudged = JudgedAddress(own);
           return ownJudged.IsIPv6() == judged.IsIPv6() &&
                  ownJudged.AddressBytes() == judged.AddressBytes();
         });
}

bool IsThisMachineOrLink(const IPAddress& address, const std::vector<IPAddress>& machine) noexcept {
  return IsLinkLocal(address) || IsThisMachineAddress(address, machine);
}

bool MayDialOffThisMachine(const IPAddress& address) noexcept {
  try {
    // An invalid address is refused before the interfaces are read.
    return address.IsValid() && !IsThisMachineOrLink(address, MachineAddresses());
  } catch (...) {
    // When the interfaces cannot be listed the answer is no, as the address cannot be shown to be
    // elsewhere; an exception leaving this noexcept function would end the process.
    return false;
  }
}

std::vector<IPAddress> MachineAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    RaiseLastSocketError();
  }
  const std::unique_ptr<ifaddrs, InterfaceListFreer> owned(list);
  std::vector<IPAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (entry->ifa_addr == nullptr ||
        (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    AddOnce(*entry->ifa_addr, addresses);
  }
  return addresses;
}

std::vector<IPAddress> HostAddresses(UText<UTF8> host) {
  const std::string name = host.StdString();
  std::vector<IPAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A name with a NUL inside is refused because c_str would end there and a shorter name would be
  // looked up. A failed lookup gives an empty list, not an exception.
  if (name.empty() || name.find('\0') != std::string::npos ||
      ::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) {
    return addresses;
  }
  const std::unique_ptr<addrinfo, AddressInfoFreer> owned(list);
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr != nullptr) {
      AddOnce(*entry->ai_addr, addresses);
    }
  }
  return addresses;
}

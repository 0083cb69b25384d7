#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// An address with a prefix length ("192.168.1.0/24"), and the netmask of that length. An IPv4
// subnet must have no bits set beyond its prefix ("192.168.1.1/24" is refused); an IPv6 subnet may
// ("fe80::1/64" is accepted). Threads: a plain value.
class IPSubnet {
 public:
  // Parses "{address}/{prefix length}". Raises NotAnIPSubnet (longer than 60 bytes, no "/"), then
  // for the prefix length NotANumeral or NumeralTooLarge, then NotAnIPAddress for the address,
  // then as the constructor below.
  explicit IPSubnet(UText<UTF8> text);
  // Raises SubnetPrefixLengthTooLarge above 32 (IPv4) or 128 (IPv6) and, for IPv4,
  // NonCanonicalSubnetAddress when the host part is not zero.
  IPSubnet(const IPAddress& address, std::uint32_t prefixLength);

  const IPAddress& Address() const noexcept { return address_; }
  std::uint32_t PrefixLength() const noexcept { return prefixLength_; }
  const IPAddress& Netmask() const noexcept { return netmask_; }

  // "{a}/{s}" through the formatter's override context, with the address written by
  // IPAddress::Format with the same options and the prefix length in decimal digits.
  static ConstData<68> Format(const IPSubnet& subnet, bool ipv6FormForIPv4 = false,
                              std::uint32_t ipv6Form = IPAddress::kCompressedForm,
                              char separator = 0, bool withZone = false, char zoneSeparator = 0);

 private:
  IPAddress address_;
  std::uint32_t prefixLength_ = 0;
  IPAddress netmask_;
};

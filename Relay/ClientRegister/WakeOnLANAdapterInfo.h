#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

// One network adapter of a client, as the client reports it when it registers (query "AdapterInfo"
// and "AdapterIpv6") and as the parent names the chosen one (reply header
// "x-vyd-wakeonlan-adapterinfo"): its MAC address, subnet and address, and whether the client
// forwards wake-on-LAN packets for that subnet.
// Text forms, chosen by the separator after the MAC when read and by the address's family when
// written:
//   "_" form (IPv4): MAC "_" subnet "_" address "_" flag, at most 54 characters;
//   "^" form (IPv6): MAC "^" address "/" prefix length "_" flag, at most 74 characters; the subnet
//   is the address cut to the prefix length, and the address may carry "%" and its zone.
// The MAC is six hexadecimal groups joined by "-" (written in lower case), the flag "1" or "0".
// Threads: a plain value.
struct WakeOnLANAdapterInfo {
  static constexpr std::size_t kMaxUnderscoreFormBytes = 54;
  static constexpr std::size_t kMaxTextBytes = 74;

  // The adapter of a text. Raises NotAWakeOnLANAdapterInfo for a text of the wrong shape (shorter
  // than 18 characters, too long for its form, neither "_" nor "^" as 18th character, a missing
  // "_", a flag other than "1" or "0"), checked before the part it concerns is parsed; the parsers'
  // failures pass unchanged (NotAMACAddress, NotANumeral, NotAnIPSubnet,
  // SubnetPrefixLengthTooLarge, NotAnIPAddress), except that an IPv4 subnet with host bits
  // (NonCanonicalSubnetAddress) leaves the default subnet 0.0.0.0/0 (and, in the "^" form, the
  // address 0.0.0.0).
  static WakeOnLANAdapterInfo Parse(UText<UTF8> text);
  // The text form of the adapter; never above 74 characters for a valid adapter
  // (ConstDataCapacityExceeded otherwise).
  static ConstData<kMaxTextBytes> Format(const WakeOnLANAdapterInfo& adapter);

  // The 48 bits of the MAC address (Values/MACAddressText.h).
  std::uint64_t macAddress = 0;
  IPSubnet subnet{IPAddress(IPAddress::IPv4{}), 0};
  IPAddress address;
  bool isForwarder = false;
};

// A copy of the first adapter whose address equals the given one (family, bytes and zone), or none.
std::optional<WakeOnLANAdapterInfo> FindAdapterForAddress(
    std::span<const WakeOnLANAdapterInfo> adapters, const IPAddress& address);

#pragma once
#include <array>
#include <compare>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The key under which every per-address rule of the relay (its thread shares, the report buffer's
// and the results queue's shares, the JSON body budget, the connection table, failed logins,
// uploads) counts a client, so that one host counts once whichever of its addresses it uses: an
// IPv4 address is itself, an IPv4-mapped IPv6 address is its IPv4 address, and any other IPv6
// address stands for its whole /64 (a host is given a /64 and may pick any address in it). The
// zone is dropped. An address that is not valid is a key of its own (all zero, family IPv4).
// Threads: a plain value.
class ClientAddressKey {
 public:
  constexpr ClientAddressKey() noexcept = default;
  static ClientAddressKey Of(const IPAddress& address) noexcept;

  bool IsIPv6() const noexcept { return family_ == IPAddress::kIPv6; }
  // The address that stands for the group: the IPv4 address, or the /64's first address.
  IPAddress Address() const noexcept;
  // For log lines: "192.0.2.7", or "2001:db8:1:2::/64".
  ConstData<64> Text() const;

  friend auto operator<=>(const ClientAddressKey&, const ClientAddressKey&) = default;

 private:
  std::uint8_t family_ = IPAddress::kIPv4;
  std::array<std::uint8_t, 16> bytes_{};
};

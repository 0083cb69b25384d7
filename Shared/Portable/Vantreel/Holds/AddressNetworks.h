#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The networks a client address (ClientAddressKey) counts in, by prefix levels, widest first: the
// one set of levels by which every share of the relay counts clients (HoldLedger, the download
// turns, the registrations' shares) and every line that names who held what. An IPv4 address is
// in its /24, then itself (/32). An IPv6 address is in its /32 (an allocation), its /48 (a site),
// its /56 (a subnet), then its /64 (a host; the key stands for it), so that however many sites an
// allocation holds, they count as one network at the widest level, as a /24 does for IPv4. An
// IPv4-mapped address is its IPv4 address (ClientAddressKey does that).
// Threads: a plain value.
class AddressNetworks {
 public:
  // The prefix lengths of the levels, widest first.
  static constexpr std::array<std::uint8_t, 2> kIPv4Levels{24, 32};
  static constexpr std::array<std::uint8_t, 4> kIPv6Levels{32, 48, 56, 64};
  static constexpr std::size_t kMostLevels = 4;

  // A network of one level: the level (0 the widest), the family and the address bytes of its
  // prefix, the rest zero (an IPv4 one in the last four bytes, as IPAddress keeps it). Ordered by
  // level, family and bytes.
  struct Network {
    std::uint8_t level = 0;
    std::uint8_t family = IPAddress::kIPv4;
    std::array<std::uint8_t, 16> bytes{};

    bool IsIPv6() const noexcept { return family == IPAddress::kIPv6; }
    std::uint8_t PrefixLength() const noexcept;
    // The network's last level: it stands for an address (an IPv4 address, an IPv6 /64).
    bool IsAddress() const noexcept;
    // The network's first address.
    IPAddress FirstAddress() const noexcept;
    // The widest network of ::1, ::/32, which no client shares: the relay's own machine, as the
    // roads that count it as one host of its own post it.
    bool IsThisMachine() const noexcept;
    // "192.0.2.0/24", "2001:db8::/32", "2001:db8:1:2::/64"; an IPv4 address as itself,
    // "192.0.2.7"; "this machine" for the widest network of ::1.
    std::string Text() const;
    friend auto operator<=>(const Network&, const Network&) = default;
  };

  explicit AddressNetworks(const ClientAddressKey& address) noexcept;

  // How many levels the address's family has.
  std::size_t Count() const noexcept { return count_; }
  const Network& operator[](std::size_t level) const noexcept { return networks_[level]; }
  const Network& Widest() const noexcept { return networks_[0]; }

  // The levels of a family.
  static std::size_t LevelCount(std::uint8_t family) noexcept;
  // The widest network of the address, and its text ("192.0.2.0/24", "2001:db8::/32").
  static Network WidestOf(const ClientAddressKey& address) noexcept;
  static std::string WidestText(const ClientAddressKey& address);

 private:
  std::array<Network, kMostLevels> networks_{};
  std::size_t count_ = 0;
};

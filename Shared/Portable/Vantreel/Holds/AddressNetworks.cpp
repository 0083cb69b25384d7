#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"

namespace {

// An IPv4 address lies in the last four of IPAddress's bytes.
constexpr unsigned kIPv4OffsetBits = 96;

}  // namespace

std::size_t AddressNetworks::LevelCount(std::uint8_t family) noexcept {
  return family == IPAddress::kIPv6 ? kIPv6Levels.size() : kIPv4Levels.size();
}

std::uint8_t AddressNetworks::Network::PrefixLength() const noexcept {
  return IsIPv6() ? kIPv6Levels[level] : kIPv4Levels[level];
}

bool AddressNetworks::Network::IsThisMachine() const noexcept {
  return IsIPv6() && level == 0 && bytes == std::array<std::uint8_t, 16>{};
}

bool AddressNetworks::Network::IsAddress() const noexcept {
  return level + 1u == LevelCount(family);
}

IPAddress AddressNetworks::Network::FirstAddress() const noexcept {
  if (!IsIPv6()) {
    return IPAddress(IPAddress::IPv4{{bytes[12], bytes[13], bytes[14], bytes[15]}});
  }
  IPAddress::IPv6 groups{};
  for (std::size_t i = 0; i < groups.groups.size(); ++i) {
    groups.groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return IPAddress(groups);
}

std::string AddressNetworks::Network::Text() const {
  if (IsThisMachine()) {
    return "this machine";
  }
  std::string text = IPAddress::Format(FirstAddress()).Text().StdString();
  if (IsIPv6() || !IsAddress()) {
    text += "/" + std::to_string(PrefixLength());
  }
  return text;
}

AddressNetworks::AddressNetworks(const ClientAddressKey& address) noexcept {
  const bool ipv6 = address.IsIPv6();
  const std::array<std::uint8_t, 16> bytes = address.Address().AddressBytes();
  const unsigned offsetBits = ipv6 ? 0 : kIPv4OffsetBits;
  const std::uint8_t* const levels = ipv6 ? kIPv6Levels.data() : kIPv4Levels.data();
  count_ = LevelCount(ipv6 ? IPAddress::kIPv6 : IPAddress::kIPv4);
  for (std::size_t level = 0; level < count_; ++level) {
    Network& network = networks_[level];
    network.level = static_cast<std::uint8_t>(level);
    network.family = ipv6 ? IPAddress::kIPv6 : IPAddress::kIPv4;
    const unsigned bits = offsetBits + levels[level];
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned begin = i * 8;
      if (begin + 8 <= bits) {
        network.bytes[i] = bytes[i];
      } else if (begin < bits) {
        network.bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF << (8 - (bits - begin))));
      }
    }
  }
}

AddressNetworks::Network AddressNetworks::WidestOf(const ClientAddressKey& address) noexcept {
  return AddressNetworks(address).Widest();
}

std::string AddressNetworks::WidestText(const ClientAddressKey& address) {
  return WidestOf(address).Text();
}

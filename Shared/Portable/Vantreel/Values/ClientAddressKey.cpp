/*
 * Turns an address into a comparable key and back into an address or text. Bytes that do not
 * identify the client stay zero, so that the defaulted comparison finds equal clients equal.
 */
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

#include <algorithm>

ClientAddressKey ClientAddressKey::Of(const IPAddress& address) noexcept {
  ClientAddressKey key;
  if (!address.IsValid()) {
    return key;
  }
  IPAddress unmapped = address;
  unmapped.UnmapIPv4();
  key.family_ = unmapped.Family();
  const std::array<std::uint8_t, 16>& bytes = unmapped.AddressBytes();
  if (unmapped.IsIPv6()) {
    // The first eight bytes are the /64; the host half is left out.
    std::copy(bytes.begin(), bytes.begin() + 8, key.bytes_.begin());
  } else {
    // An IPv4 address occupies the last four of the sixteen bytes.
    std::copy(bytes.begin() + 12, bytes.end(), key.bytes_.begin() + 12);
  }
  return key;
}

IPAddress ClientAddressKey::Address() const noexcept {
  if (!IsIPv6()) {
    return IPAddress(IPAddress::IPv4{{bytes_[12], bytes_[13], bytes_[14], bytes_[15]}});
  }
  IPAddress::IPv6 groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The high byte comes first: 0x20 and 0x01 give the group 0x2001.
    groups.groups[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  }
  return IPAddress(groups);
}

ConstData<64> ClientAddressKey::Text() const {
  const ConstData<60> address = IPAddress::Format(Address());
  return ConstData<64>(TextRangeList<0>() + address.Text() +
                       UText<UTF8>(IsIPv6() ? "/64" : ""));
}

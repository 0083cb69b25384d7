/*
 * Writes a poster's address as a suffix of a file name and reads it back. Both directions use the
 * same byte order, and the number of digits alone tells IPv4 from IPv6, so the two methods must
 * change together.
 */
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"

#include <array>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

namespace {

constexpr std::string_view kMark = "--";

}  // namespace

std::string PosterNameMark::Of(const ClientAddressKey& poster) {
  const IPAddress address = poster.Address();
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  // IPv4 in the last four bytes; an IPv6 key stands for its /64.
  const std::size_t first = poster.IsIPv6() ? 0 : 12;
  const std::size_t end = poster.IsIPv6() ? 8 : 16;
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  return std::string(kMark) + HexEncode(UText<UTF8>(begin + first, begin + end));
}

std::optional<ClientAddressKey> PosterNameMark::In(std::string_view name) noexcept {
  // The last mark counts, so dashes earlier in the name do no harm: "ab--12--0a000001" gives
  // 10.0.0.1.
  const std::size_t at = name.rfind(kMark);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view hex = name.substr(at + kMark.size());
  if (hex.size() != 8 && hex.size() != 16) {
    return std::nullopt;
  }
  std::string bytes;
  try {
    bytes = HexDecode(UText<UTF8>(hex.data(), hex.data() + hex.size()));
  } catch (const std::exception&) {
    return std::nullopt;  // not hex digits (InvalidHexDigit): no mark
  }
  // Made unsigned first, as a plain char may be negative and would spoil the shift below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.size() == 4) {
    return ClientAddressKey::Of(IPAddress(IPAddress::IPv4{{byte(0), byte(1), byte(2), byte(3)}}));
  }
  IPAddress::IPv6 groups{};
  for (std::size_t i = 0; i < 4; ++i) {
    // High byte first: 0x20 and 0x01 make 0x2001. The last four groups stay zero.
    groups.groups[i] = static_cast<std::uint16_t>((byte(2 * i) << 8) | byte(2 * i + 1));
  }
  return ClientAddressKey::Of(IPAddress(groups));
}

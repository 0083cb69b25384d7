#include "Relay/ReportUpload/Buffer/PosterNameMark.h"

#include <array>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

namespace {

constexpr std::string_view kMark = "--";
constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::string PosterNameMark::Of(const ClientAddressKey& poster) {
  const IPAddress address = poster.Address();
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  // IPv4 in the last four bytes; an IPv6 key stands for its /64.
  const std::size_t first = poster.IsIPv6() ? 0 : 12;
  const std::size_t end = poster.IsIPv6() ? 8 : 16;
  std::string mark(kMark);
  for (std::size_t i = first; i < end; ++i) {
    mark += kDigits[bytes[i] >> 4];
    mark += kDigits[bytes[i] & 0xF];
  }
  return mark;
}

std::optional<ClientAddressKey> PosterNameMark::In(std::string_view name) noexcept {
  const std::size_t at = name.rfind(kMark);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view hex = name.substr(at + kMark.size());
  if (hex.size() != 8 && hex.size() != 16) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = DigitValue(hex[i]);
    const int low = DigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  std::string text;
  if (hex.size() == 8) {
    for (std::size_t i = 0; i < 4; ++i) {
      text += (i == 0 ? "" : ".") + std::to_string(bytes[i]);
    }
  } else {
    for (std::size_t i = 0; i < 8; i += 2) {
      text += std::string(hex.substr(2 * i, 4)) + ":";
    }
    text += ":";
  }
  const IPAddress address = IPAddress::Parse(UText<UTF8>(text));
  if (!address.IsValid()) {
    return std::nullopt;
  }
  return ClientAddressKey::Of(address);
}

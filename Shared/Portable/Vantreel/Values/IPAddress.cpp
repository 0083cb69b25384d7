/*
 * Turns text and socket addresses into one 16-byte network-order value, does mask arithmetic on it
 * and writes it back as text. Both text entry points cut the input at its first NUL byte and pass
 * it to ParseAddress, so they differ only in how they report failure and treat empty input.
 * ParseAddress splits off the zone, picks the family by looking for a colon, and assigns its
 * result only once the whole address has been accepted. IPv4 bytes sit at indexes 12 to 15 with
 * zeros before them, which masking, comparison and formatting rely on.
 */
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// A decimal octet: digits only (leading zeros allowed), up to 255.
bool ParseOctet(std::string_view digits, std::uint8_t& octet) noexcept {
  UInt32 value = 0;
  // The digit check runs first, so the octet syntax does not depend on what else the integer
  // parser might accept; the range test sees a value only after a successful parse.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      TryParseUInt32(UText<UTF8>(digits.data(), digits.data() + digits.size()), value) !=
          NumeralStatus::kValid ||
      value > 255) {
    return false;
  }
  octet = static_cast<std::uint8_t>(value);
  return true;
}

// Dotted IPv4: exactly four octets.
bool ParseDotted(std::string_view text, std::array<std::uint8_t, 4>& octets) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    // The first three octets end at the next dot, the fourth takes the whole rest. So "1.2.3"
    // fails for want of a third dot, and "1.2.3.4.5" fails because "4.5" is not all digits.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !ParseOctet(text.substr(0, dot), octets[i])) {
      return false;
    }
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return true;
}

// The IPv6 groups of a text on one side of "::" (or of the whole address): groups of hexadecimal
// digits up to ffff separated by single ':', the last one optionally dotted IPv4 (two groups) when
// `dottedLast`. The empty text has no groups; an empty group anywhere else refuses the text.
bool ParseGroups(std::string_view text, bool dottedLast, std::array<std::uint16_t, 8>& groups,
                 std::size_t& count) noexcept {
  count = 0;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    std::array<std::uint8_t, 4> octets{};
    if (last && dottedLast && group.find('.') != std::string_view::npos) {
      // The dotted tail fills two groups, so at most six may come before it; with seven, the
      // second write would land past the end of the array.
      if (count > 6 || !ParseDotted(group, octets)) {
        return false;
      }
      groups[count++] = static_cast<std::uint16_t>(octets[0] << 8 | octets[1]);
      groups[count++] = static_cast<std::uint16_t>(octets[2] << 8 | octets[3]);
      return true;
    }
    UInt64 value = 0;
    // Testing the count first keeps the write below inside the array, so a ninth group is refused.
    // The limit is on the value: "10000" reads as 65536 and is refused.
    if (count == 8 || group.empty() ||
        group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
        ParseHexadecimal<UInt64>(UText<UTF8>(group.data(), group.data() + group.size()), value) !=
            NumeralStatus::kValid ||
        value > 0xFFFF) {
      return false;
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) {
      return true;
    }
    text.remove_prefix(colon + 1);
    // Without this test the loop would simply end and "1:" would pass as one group.
    if (text.empty()) {
      return false;  // a ':' that ends the text
    }
  }
  return true;
}

// Both ends present and in order.
bool IsWholeRange(UText<UTF8> text) noexcept {
  return text.begin() != nullptr && text.end() != nullptr && !(text.end() < text.begin());
}

// The text up to its first NUL byte.
UText<UTF8> CutAtNul(UText<UTF8> text) noexcept {
  const void* const nul = text.IsEmpty() ? nullptr : std::memchr(text.begin(), 0, text.Length());
  return UText<UTF8>(text.begin(), nul != nullptr ? static_cast<const char*>(nul) : text.end());
}

void WriteDecimal(FixedBufferWriter& out, std::uint32_t value) {
  out.PutBytes(FormatDecimal<UInt32>(value));
}

}  // namespace

IPAddress::IPAddress(IPv4 address) noexcept : family_(kIPv4), valid_(1) {
  // The first twelve bytes keep their zero initializer; operator== compares all 16.
  std::copy(address.bytes.begin(), address.bytes.end(), address_.begin() + 12);
}

IPAddress::IPAddress(IPv6 address) noexcept : family_(kIPv6), valid_(1) {
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first: the group 0xfe80 becomes the bytes fe, 80.
    address_[2 * i] = static_cast<std::uint8_t>(address.groups[i] >> 8);
    address_[2 * i + 1] = static_cast<std::uint8_t>(address.groups[i]);
  }
}

IPAddress::IPAddress(UText<UTF8> text) {
  if (!IsWholeRange(text) || !ParseAddress(CutAtNul(text), *this)) {
    throw NotAnIPAddress();
  }
}

IPAddress IPAddress::Parse(UText<UTF8> text) noexcept {
  if (!IsWholeRange(text)) {
    return IPAddress();
  }
  const UText<UTF8> cut = CutAtNul(text);
  if (cut.IsEmpty()) {
    return IPAddress(IPv4{{0, 0, 0, 0}});
  }
  IPAddress address;
  if (!ParseAddress(cut, address)) {
    return IPAddress();
  }
  return address;
}

bool IPAddress::ParseAddress(UText<UTF8> text, IPAddress& result) noexcept {
  std::string_view address = text.View();
  std::string_view zone;
  // The zone comes off before the search for ':', so characters in the zone cannot change the
  // family. "fe80::1%4" leaves "fe80::1" and the zone "4".
  const std::size_t percent = address.find('%');
  if (percent != std::string_view::npos) {
    zone = address.substr(percent + 1);
    address = address.substr(0, percent);
  }
  if (address.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> octets{};
    if (!ParseDotted(address, octets)) {
      return false;
    }
    result = IPAddress(IPv4{octets});
    return true;
  }

  // The groups before "::" fill the address from the front, those after it from the back; "::"
  // stands for at least one group of zeros.
  IPv6 ipv6{};
  std::array<std::uint16_t, 8> front{};
  std::array<std::uint16_t, 8> back{};
  std::size_t frontCount = 0;
  std::size_t backCount = 0;
  // The second search starts one byte after the first match, so ":::" is refused as well as two
  // separate gaps. Only the part that ends the address may hold dotted IPv4. At most seven groups
  // may be given around the gap, since it must stand for at least one.
  const std::size_t gap = address.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(address, true, front, frontCount) || frontCount != 8) {
      return false;
    }
  } else if (address.find("::", gap + 1) != std::string_view::npos ||
             !ParseGroups(address.substr(0, gap), false, front, frontCount) ||
             !ParseGroups(address.substr(gap + 2), true, back, backCount) ||
             frontCount + backCount > 7) {
    return false;
  }
  // For "fe80::1" the front group goes to index 0 and the back group to index 7; the six between
  // them stay zero from the initializer.
  std::copy_n(front.begin(), frontCount, ipv6.groups.begin());
  std::copy_n(back.begin(), backCount, ipv6.groups.end() - static_cast<std::ptrdiff_t>(backCount));
  result = IPAddress(ipv6);
  // A shorter zone leaves NUL bytes behind it, which Zone() uses to find the end; a zone of ten
  // bytes has no terminator.
  std::copy_n(zone.begin(), std::min(zone.size(), kZoneBytes), result.zone_.begin());
  return true;
}

// The caller's storage must be as large as the family's own structure, because the casts read
// beyond a plain sockaddr. The address bytes are already in network order and are copied without
// swapping.
IPAddress IPAddress::FromSocketAddress(const sockaddr& address) noexcept {
  IPAddress result;
  if (address.sa_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    result.family_ = kIPv4;
    std::memcpy(result.address_.data() + 12, &in4.sin_addr, 4);
    result.valid_ = 1;
  } else if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    result.family_ = kIPv6;
    std::memcpy(result.address_.data(), &in6.sin6_addr, 16);
    if (in6.sin6_scope_id != 0) {
      // The largest 32-bit scope id, 4294967295, has ten digits and just fills the zone.
      const ConstData<10> zone = FormatDecimal<UInt32>(in6.sin6_scope_id);
      std::copy_n(zone.Text().begin(), zone.Length(), result.zone_.begin());
    }
    result.valid_ = 1;
  }
  return result;
}

UText<UTF8> IPAddress::Zone() const noexcept {
  const char* const begin = zone_.data();
  return UText<UTF8>(begin, std::find(begin, begin + kZoneBytes, '\0'));
}

void IPAddress::Bytes(MutableByteRange& output) const noexcept {
  const char* const bytes = reinterpret_cast<const char*>(address_.data());
  CopyRangeIntoOutput(output, ConstByteRange(IsIPv6() ? bytes : bytes + 12, bytes + 16));
}

IPAddress IPAddress::Netmask(std::uint32_t prefixLength) const noexcept {
  IPAddress mask;
  mask.family_ = family_;
  mask.valid_ = 1;
  const std::uint32_t first = IsIPv6() ? 0 : 12;
  // Longer prefixes are clamped, not refused. For IPv4 and a length of 20, bytes 12 and 13 become
  // 255, byte 14 becomes 240 and byte 15 stays 0.
  const std::uint32_t bits = std::min(prefixLength, IsIPv6() ? 128u : 32u);
  for (std::uint32_t bit = 0; bit < bits; ++bit) {
    mask.address_[first + bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  return mask;
}

IPAddress IPAddress::ApplyMask(const IPAddress& mask, bool hostPart) const noexcept {
  IPAddress masked = *this;
  if (mask.family_ == family_) {
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t m =
          hostPart ? static_cast<std::uint8_t>(~mask.address_[i]) : mask.address_[i];
      masked.address_[i] &= m;
    }
  }
  return masked;
}

bool IPAddress::IsZero() const noexcept {
  return std::all_of(address_.begin() + (IsIPv6() ? 0 : 12), address_.end(),
                     [](std::uint8_t b) { return b == 0; });
}

bool IPAddress::IsIPv4Mapped() const noexcept {
  return IsIPv6() &&
         std::all_of(address_.begin(), address_.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         address_[10] == 0xFF && address_[11] == 0xFF;
}

bool IPAddress::IsLoopback() const noexcept {
  const auto ipv4Loopback = [this] {
    return address_[12] == 127 && address_[13] == 0 && address_[14] == 0 && address_[15] == 1;
  };
  if (!IsIPv6()) {
    return ipv4Loopback();
  }
  if (IsIPv4Mapped()) {
    return ipv4Loopback();
  }
  // This comparison includes the zone, so "::1%4" is not loopback, whereas the mapped case above
  // ignores the zone.
  return *this == IPAddress(IPv6{{0, 0, 0, 0, 0, 0, 0, 1}});
}

bool IPAddress::UnmapIPv4() noexcept {
  // The IPv4 bytes already sit in the right place, but building a new value also clears the two
  // 0xFF marker bytes and the zone, which would otherwise make it differ from the same plain IPv4
  // address.
  if (!IsIPv4Mapped()) {
    return false;
  }
  *this = IPAddress(IPv4{{address_[12], address_[13], address_[14], address_[15]}});
  return true;
}

ConstData<60> IPAddress::Format(const IPAddress& address, bool ipv6FormForIPv4,
                                std::uint32_t ipv6Form, char separator, bool withZone,
                                char zoneSeparator) {
  // The longest text is the dotted form with a zone: 29 characters for six groups, 16 for ':' and
  // the IPv4 part, 11 for the separator and zone, 56 in all.
  ConstData<60> text;
  MutableByteRange room(text.Buffer(), text.Buffer() + ConstData<60>::kCapacity);
  FixedBufferWriter out(room);
  const std::array<std::uint8_t, 16>& bytes = address.address_;
  if (!address.IsIPv6() && !ipv6FormForIPv4) {
    const char dot = separator != 0 ? separator : '.';
    for (std::size_t i = 12; i < 16; ++i) {
      if (i != 12) {
        out.PutByte(dot);
      }
      WriteDecimal(out, bytes[i]);
    }
  } else {
    const char colon = separator != 0 ? separator : ':';
    const bool standard = colon == ':';
    const bool dotted = standard && (ipv6Form == 1 || ipv6Form == 3);
    const bool compress = standard && (ipv6Form == 2 || ipv6Form == 3);
    // In a dotted form the last two groups are written as decimals, so the search for a zero run
    // must stop at the sixth.
    const std::size_t count = dotted ? 6 : 8;
    std::uint32_t groups[8];
    for (std::size_t i = 0; i < 8; ++i) {
      groups[i] = static_cast<std::uint32_t>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    }
    // The longest run of zero groups, the first on a tie.
    std::size_t runBegin = count, runEnd = count;
    if (compress) {
      for (std::size_t i = 0; i < count;) {
        std::size_t j = i;
        while (j < count && groups[j] == 0) {
          ++j;
        }
        // A begin equal to the count means no run yet. The strict comparison keeps the first of
        // equal runs; in 1:0:0:2:0:0:0:3 the run at 1 is replaced by the longer one at 4.
        if (j > i && (runBegin == count || j - i > runEnd - runBegin)) {
          runBegin = i;
          runEnd = j;
        }
        i = j > i ? j : i + 1;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i == runBegin) {
        // The separator of the run; the next group's own separator makes it "::", and a run at
        // the end (without a dotted part) gets a second one.
        out.PutByte(colon);
        if (runEnd == count && !dotted) {
          out.PutByte(colon);
        }
        // The loop's increment then lands on the first group after the run, or ends the loop.
        i = runEnd - 1;
        continue;
      }
      if (i != 0) {
        out.PutByte(colon);
      }
      out.PutBytes(FormatHex<UInt32>(groups[i], ipv6Form == 0 ? 4 : 1));
    }
    if (dotted) {
      for (std::size_t i = 12; i < 16; ++i) {
        out.PutByte(i == 12 ? ':' : '.');
        WriteDecimal(out, bytes[i]);
      }
    }
  }
  if (withZone && !address.Zone().IsEmpty()) {
    out.PutByte(zoneSeparator != 0 ? zoneSeparator : '%');
    out.PutBytes(address.Zone());
  }
  // The bytes went straight into the buffer, so the length has to be set from the writer's final
  // position.
  text.SetLength(static_cast<std::size_t>(room.position - text.Buffer()));
  return text;
}

bool operator==(const IPAddress& a, const IPAddress& b) noexcept {
  return a.family_ == b.family_ && a.address_ == b.address_ && a.zone_ == b.zone_;
}

#include "Shared/Portable/Vantreel/Values/IPAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// What stands before or after a token of an address text.
enum class Delimiter { kStart, kDot, kColon, kPercent, kEnd };

bool IsDelimiter(char byte) noexcept { return byte == '.' || byte == ':' || byte == '%'; }

Delimiter DelimiterOf(char byte) noexcept {
  switch (byte) {
    case '.':
      return Delimiter::kDot;
    case ':':
      return Delimiter::kColon;
    default:
      return Delimiter::kPercent;
  }
}

// Where an IPv6 group may stand: a group at the start before ':' or '%', a group after ':' before
// ':', '%' or the end, and the empty group between two ':'.
bool IsGroupPlace(bool empty, Delimiter before, Delimiter after) noexcept {
  if (empty) {
    return before == Delimiter::kColon && after == Delimiter::kColon;
  }
  if (before == Delimiter::kStart) {
    return after == Delimiter::kColon || after == Delimiter::kPercent;
  }
  return before == Delimiter::kColon &&
         (after == Delimiter::kColon || after == Delimiter::kPercent || after == Delimiter::kEnd);
}

// Where an IPv4 octet may stand: at the start before '.', after '.' before '.', '%' or the end,
// and after ':' before '.' (the dotted tail of an IPv6 address).
bool IsOctetPlace(bool empty, Delimiter before, Delimiter after) noexcept {
  if (empty) {
    return false;
  }
  if (before == Delimiter::kDot) {
    return after == Delimiter::kDot || after == Delimiter::kPercent || after == Delimiter::kEnd;
  }
  return (before == Delimiter::kStart || before == Delimiter::kColon) && after == Delimiter::kDot;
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
  std::copy(address.bytes.begin(), address.bytes.end(), address_.begin() + 12);
}

IPAddress::IPAddress(IPv6 address) noexcept : family_(kIPv6), valid_(1) {
  for (std::size_t i = 0; i < 8; ++i) {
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
  if (text.IsEmpty()) {
    return false;
  }
  if (text == UText<UTF8>("::")) {
    result = IPAddress(IPv6{});
    return true;
  }
  struct Group {
    int index;
    std::uint16_t value;
  };
  Group groups[8];
  int groupCount = 0;
  std::uint8_t octets[4];
  int octetCount = 0;
  int emptyGroupIndex = 0;  // the "::" at a token index above 0; 0 while there is none
  UText<UTF8> zone;

  const char* p = text.begin();
  const char* const end = text.end();
  // A leading ':' stands after an empty first token, a group of value 0.
  const bool leadingColon = *p == ':';
  Delimiter before = leadingColon ? Delimiter::kColon : Delimiter::kStart;
  for (int index = 0;; ++index) {
    const char* const tokenBegin = p;
    if (index != 0 || !leadingColon) {
      while (p < end && !IsDelimiter(*p)) {
        if (!HexDigitCharacters().Contains(*p)) {
          return false;
        }
        ++p;
      }
    }
    const UText<UTF8> token(tokenBegin, p);
    const Delimiter after = p < end ? DelimiterOf(*p) : Delimiter::kEnd;
    if (IsGroupPlace(token.IsEmpty(), before, after)) {
      UInt64 value = 0;
      if (!token.IsEmpty() &&
          (ParseHexadecimal<UInt64>(token, value) != NumeralStatus::kValid || value > 0xFFFF)) {
        return false;
      }
      if (token.IsEmpty()) {
        if (emptyGroupIndex > 0) {
          return false;  // a second "::"
        }
        emptyGroupIndex = index;
      }
      groups[groupCount++] = {index, static_cast<std::uint16_t>(value)};
    } else if (IsOctetPlace(token.IsEmpty(), before, after)) {
      UInt32 value = 0;
      if (TryParseUInt32(token, value) != NumeralStatus::kValid || value > 255) {
        return false;
      }
      octets[octetCount++] = static_cast<std::uint8_t>(value);
    } else {
      return false;
    }
    if (groupCount > 6 && octetCount > 0) {
      return false;
    }
    if (after == Delimiter::kPercent) {
      zone = UText<UTF8>(p + 1, end);
      break;
    }
    if (after == Delimiter::kEnd) {
      break;
    }
    if (groupCount == 8 || octetCount == 4) {
      return false;  // more text after a complete address
    }
    ++p;
    if (p == end) {
      // Only "::" may end the text; "1:" and "1." may not.
      if (after != Delimiter::kColon || !token.IsEmpty()) {
        return false;
      }
      break;
    }
    before = after;
  }

  if (groupCount == 0 && octetCount == 4) {
    result = IPAddress(IPv4{{octets[0], octets[1], octets[2], octets[3]}});
    return true;
  }
  if (octetCount != 0 && octetCount != 4) {
    return false;
  }
  const int needed = octetCount == 4 ? 6 : 8;
  IPv6 address{};
  if (groupCount == needed) {
    for (int i = 0; i < groupCount; ++i) {
      address.groups[static_cast<std::size_t>(i)] = groups[i].value;
    }
  } else if (groupCount < needed && emptyGroupIndex > 0) {
    // The groups before "::" fill the address from the front, those after it from the back.
    int front = 0;
    int back = needed - 1;
    for (int i = 0; i < groupCount && groups[i].index < emptyGroupIndex; ++i) {
      address.groups[static_cast<std::size_t>(front++)] = groups[i].value;
    }
    for (int i = groupCount - 1; i >= 0 && groups[i].index > emptyGroupIndex; --i) {
      address.groups[static_cast<std::size_t>(back--)] = groups[i].value;
    }
  } else {
    return false;
  }
  result = IPAddress(address);
  if (octetCount == 4) {
    std::copy(octets, octets + 4, result.address_.begin() + 12);
  }
  std::copy_n(zone.begin(), std::min(zone.Length(), kZoneBytes), result.zone_.begin());
  return true;
}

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
  return *this == IPAddress(IPv6{{0, 0, 0, 0, 0, 0, 0, 1}});
}

bool IPAddress::UnmapIPv4() noexcept {
  if (!IsIPv4Mapped()) {
    return false;
  }
  *this = IPAddress(IPv4{{address_[12], address_[13], address_[14], address_[15]}});
  return true;
}

ConstData<60> IPAddress::Format(const IPAddress& address, bool ipv6FormForIPv4,
                                std::uint32_t ipv6Form, char separator, bool withZone,
                                char zoneSeparator) {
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
  text.SetLength(static_cast<std::size_t>(room.position - text.Buffer()));
  return text;
}

bool operator==(const IPAddress& a, const IPAddress& b) noexcept {
  return a.family_ == b.family_ && a.address_ == b.address_ && a.zone_ == b.zone_;
}

#pragma once
#include <array>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

struct sockaddr;

// One IPv4 or IPv6 address: a peer of a connection, a binding address, an address a client reports,
// a target of a notification. Layout: the family (0 IPv4, 1 IPv6), a valid flag, 16 address bytes
// in network order (an IPv4 address in the last four, the first twelve zero) and an IPv6 zone text
// of at most 10 bytes ("4" in "fe80::1%4"). An IPv6 value may hold an IPv4-mapped address
// (::ffff:a.b.c.d). Equal addresses have the same family, bytes and zone; the valid flag is not
// compared. Threads: a plain value.
class IPAddress {
 public:
  static constexpr std::uint8_t kIPv4 = 0;
  static constexpr std::uint8_t kIPv6 = 1;
  static constexpr std::size_t kZoneBytes = 10;
  // The text form the relay writes everywhere: IPv6 with the longest zero run as "::".
  static constexpr std::uint32_t kCompressedForm = 2;

  struct IPv4 {
    std::array<std::uint8_t, 4> bytes;
  };
  struct IPv6 {
    std::array<std::uint16_t, 8> groups;
  };

  // The invalid value: family IPv4, not valid, all bytes zero.
  constexpr IPAddress() noexcept = default;
  // Valid addresses with an empty zone.
  explicit IPAddress(IPv4 address) noexcept;
  explicit IPAddress(IPv6 address) noexcept;
  // Parses the text; raises NotAnIPAddress for anything but an address (the empty text included).
  // Accepted: dotted IPv4 with decimal octets of up to 255 (leading zeros allowed); IPv6 groups of
  // hexadecimal digits up to ffff separated by single ':', one "::" for a run of one or more zero
  // groups, the last 32 bits optionally in dotted IPv4 form, and an optional "%" zone after
  // everything, "::" included (cut at 10 bytes; dropped for IPv4). The text ends at its first NUL
  // byte. Every text that Format writes with ':' and '%' reads back as the address written.
  explicit IPAddress(UText<UTF8> text);
  // The same parser without exceptions: anything but an address gives a value that is not valid,
  // except the empty text, which gives the valid 0.0.0.0 (an unset binding address means "any").
  static IPAddress Parse(UText<UTF8> text) noexcept;
  // The address of an AF_INET or AF_INET6 socket address (a non-zero scope id becomes the zone in
  // decimal); any other family gives a value that is not valid.
  static IPAddress FromSocketAddress(const sockaddr& address) noexcept;

  bool IsValid() const noexcept { return valid_ != 0; }
  bool IsIPv6() const noexcept { return family_ == kIPv6; }
  std::uint8_t Family() const noexcept { return family_; }
  // All 16 bytes, network order.
  const std::array<std::uint8_t, 16>& AddressBytes() const noexcept { return address_; }
  UText<UTF8> Zone() const noexcept;
  // Copies the 16 bytes (IPv6) or the 4 IPv4 bytes into the output as far as it has room, and
  // advances it.
  void Bytes(MutableByteRange& output) const noexcept;

  // A valid address of this family whose first min(prefixLength, 32 or 128) bits are 1 (for IPv4
  // counted from the first of its four bytes); empty zone.
  IPAddress Netmask(std::uint32_t prefixLength) const noexcept;
  // A copy (zone included) whose bytes are ANDed with the mask (the network part) or with its
  // complement (hostPart: the host part); a mask of the other family leaves the copy unchanged.
  IPAddress ApplyMask(const IPAddress& mask, bool hostPart) const noexcept;
  IPAddress ApplyPrefix(std::uint32_t prefixLength, bool hostPart) const noexcept {
    return ApplyMask(Netmask(prefixLength), hostPart);
  }
  // All address bytes of the family are zero (0.0.0.0, ::).
  bool IsZero() const noexcept;
  // ::ffff:a.b.c.d.
  bool IsIPv4Mapped() const noexcept;
  // Exactly 127.0.0.1 (also IPv4-mapped) or ::1 without a zone; 127.0.0.2 is not.
  bool IsLoopback() const noexcept;
  // Turns an IPv4-mapped IPv6 address into the plain IPv4 address (valid, empty zone) and returns
  // true; leaves any other address as it is and returns false.
  bool UnmapIPv4() noexcept;

  // The text of the address. IPv4 (unless ipv6FormForIPv4): four decimal bytes joined by the
  // separator ('.' when 0). Otherwise eight groups of lower-case hexadecimal joined by the
  // separator (':' when 0), in one of four forms: 0 keeps four digits per group; 1 drops leading
  // zeros and writes the last 32 bits in dotted decimal; 2 drops leading zeros and writes the
  // longest run of zero groups (the first on a tie, one group counts) as "::"; 3 is 2 with the
  // dotted last 32 bits. A separator other than ':' disables "::" and the dotted part. withZone
  // adds a non-empty zone after the zone separator ('%' when 0). Every caller uses the defaults.
  static ConstData<60> Format(const IPAddress& address, bool ipv6FormForIPv4 = false,
                              std::uint32_t ipv6Form = kCompressedForm, char separator = 0,
                              bool withZone = false, char zoneSeparator = 0);

  friend bool operator==(const IPAddress& a, const IPAddress& b) noexcept;

 private:
  // Parses a text that has no NUL byte; false when it is not an address (the empty text included).
  static bool ParseAddress(UText<UTF8> text, IPAddress& address) noexcept;

  std::uint8_t family_ = kIPv4;
  std::uint8_t valid_ = 0;
  std::array<std::uint8_t, 16> address_{};
  std::array<char, kZoneBytes> zone_{};
};

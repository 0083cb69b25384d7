/*
 * Reads, checks and writes an address with a prefix length, keeping the matching netmask beside
 * it. The text constructor reads the length before the address, so when both are bad the length's
 * error is the one raised. It then hands over to the other constructor, which holds the range and
 * host-bit checks for both.
 */
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::size_t kMaximumSubnetTextBytes = 60;

// The prefix length after the first "/", checked before the address is parsed.
std::uint32_t PrefixLengthOf(UText<UTF8> text) {
  if (text.Length() > kMaximumSubnetTextBytes) {
    throw NotAnIPSubnet();
  }
  const std::uint32_t slash = Find(text, "/", 0, kWholeText);
  if (slash == kNotFound) {
    throw NotAnIPSubnet();
  }
  return ParseUInt32(UText<UTF8>(text.begin() + slash + 1, text.end()));
}

// The text must contain a "/", since the search result is used directly as an offset;
// PrefixLengthOf has to run first.
UText<UTF8> AddressPartOf(UText<UTF8> text) {
  return UText<UTF8>(text.begin(), text.begin() + Find(text, "/", 0, kWholeText));
}

}  // namespace

IPSubnet::IPSubnet(UText<UTF8> text) {
  const std::uint32_t prefixLength = PrefixLengthOf(text);
  *this = IPSubnet(IPAddress(AddressPartOf(text)), prefixLength);
}

IPSubnet::IPSubnet(const IPAddress& address, std::uint32_t prefixLength)
    : address_(address), prefixLength_(prefixLength), netmask_(address.Netmask(prefixLength)) {
  // The netmask is already built here, from a clamped length, so the range must be tested on the
  // original argument.
  if (prefixLength > (address.IsIPv6() ? 128u : 32u)) {
    throw SubnetPrefixLengthTooLarge();
  }
  if (!address.IsIPv6() && !address.ApplyMask(netmask_, true).IsZero()) {
    throw NonCanonicalSubnetAddress();
  }
}

ConstData<68> IPSubnet::Format(const IPSubnet& subnet, bool ipv6FormForIPv4, std::uint32_t ipv6Form,
                               char separator, bool withZone, char zoneSeparator) {
  const ConstData<60> address = IPAddress::Format(subnet.address_, ipv6FormForIPv4, ipv6Form,
                                                  separator, withZone, zoneSeparator);
  const ConstData<10> prefixLength = FormatDecimal<UInt32>(subnet.prefixLength_);
  return ConstData<68>(
      FormatText(OverridableFormat("{a}/{s}") + address.Text() + prefixLength.Text()));
}

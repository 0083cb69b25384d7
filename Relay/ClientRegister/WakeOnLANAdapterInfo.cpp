/*
 * Converts an adapter report between its two text forms and the struct. Parse picks the form from
 * the character after the fixed-width MAC, then walks the rest from left to right, each part
 * starting just past the underscore that ended the one before; Format picks it from the address's
 * family. The "_" form carries subnet and address separately, while the "^" form carries one
 * address with a prefix length, from which Parse derives both.
 */
#include "Relay/ClientRegister/WakeOnLANAdapterInfo.h"

#include "Relay/ClientRegister/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

namespace {

// Six groups of two digits and five dashes, 6 * 2 + 5 = 17, so the separator sits at index 17.
constexpr std::size_t kMACTextBytes = 17;

// The text up to the next "_" at or after `from`, and where the text after it starts.
UText<UTF8> PartBeforeUnderscore(UText<UTF8> text, std::size_t from, std::size_t& next) {
  const std::uint32_t underscore = Find(text, "_", static_cast<std::uint32_t>(from), kWholeText);
  if (underscore == kNotFound) {
    throw NotAWakeOnLANAdapterInfo();
  }
  next = underscore + 1;
  return UText<UTF8>(text.begin() + from, text.begin() + underscore);
}

bool ParseFlag(UText<UTF8> flag) {
  if (flag == UText<UTF8>("1")) {
    return true;
  }
  if (flag == UText<UTF8>("0")) {
    return false;
  }
  throw NotAWakeOnLANAdapterInfo();
}

}  // namespace

WakeOnLANAdapterInfo WakeOnLANAdapterInfo::Parse(UText<UTF8> text) {
  const std::size_t length = text.Length();
  // Makes sure that index 17 exists before the separator is read.
  if (length <= kMACTextBytes) {
    throw NotAWakeOnLANAdapterInfo();
  }
  const char separator = text.begin()[kMACTextBytes];
  // The length limit depends on the form: a text of 60 characters is refused with "_" but goes on
  // with "^".
  const bool underscoreForm = separator == '_' && length <= kMaxUnderscoreFormBytes;
  if (!underscoreForm && !(separator == '^' && length <= kMaxTextBytes)) {
    throw NotAWakeOnLANAdapterInfo();
  }
  WakeOnLANAdapterInfo adapter;
  adapter.macAddress = ParseMACAddress(UText<UTF8>(text.begin(), text.begin() + kMACTextBytes));
  std::size_t next = 0;
  const UText<UTF8> subnetText = PartBeforeUnderscore(text, kMACTextBytes + 1, next);
  try {
    adapter.subnet = IPSubnet(subnetText);
  } catch (const NonCanonicalSubnetAddress&) {
    // An IPv4 subnet with host bits keeps the default subnet; the rest still counts.
  }
  if (underscoreForm) {
    // `next` goes in by value as the start and by reference as the result, so one variable can
    // serve as both.
    adapter.address = IPAddress(PartBeforeUnderscore(text, next, next));
  } else {
    // The parsed subnet still holds the full address here, so the address is taken before the
    // subnet is cut: 2001:db8::5/64 gives the address 2001:db8::5 and the subnet 2001:db8::/64.
    // The other order would lose the host bits.
    const std::uint32_t prefixLength = adapter.subnet.PrefixLength();
    adapter.address = adapter.subnet.Address();
    adapter.subnet = IPSubnet(adapter.address.ApplyPrefix(prefixLength, false), prefixLength);
  }
  // The flag is everything up to the end of the text, so trailing characters after "1" or "0" are
  // refused too.
  adapter.isForwarder = ParseFlag(UText<UTF8>(text.begin() + next, text.end()));
  return adapter;
}

ConstData<WakeOnLANAdapterInfo::kMaxTextBytes> WakeOnLANAdapterInfo::Format(
    const WakeOnLANAdapterInfo& adapter) {
  const ConstData<17> mac = FormatMACAddress(adapter.macAddress);
  const UText<UTF8> flag = adapter.isForwarder ? "_1" : "_0";
  if (adapter.address.IsIPv6()) {
    const ConstData<60> address =
        IPAddress::Format(adapter.address, false, IPAddress::kCompressedForm, 0, true);
    const ConstData<10> prefixLength = FormatDecimal<UInt32>(adapter.subnet.PrefixLength());
    return ConstData<kMaxTextBytes>(TextRangeList<0>() + mac.Text() + "^" + address.Text() + "/" +
                                    prefixLength.Text() + flag);
  }
  const ConstData<68> subnet = IPSubnet::Format(adapter.subnet);
  const ConstData<60> address = IPAddress::Format(adapter.address);
  return ConstData<kMaxTextBytes>(TextRangeList<0>() + mac.Text() + "_" + subnet.Text() + "_" +
                                  address.Text() + flag);
}

std::optional<WakeOnLANAdapterInfo> FindAdapterForAddress(
    std::span<const WakeOnLANAdapterInfo> adapters, const IPAddress& address) {
  for (const WakeOnLANAdapterInfo& adapter : adapters) {
    if (adapter.address == address) {
      return adapter;
    }
  }
  return std::nullopt;
}

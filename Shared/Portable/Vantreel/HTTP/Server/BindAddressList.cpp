#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

bool IsLinkLocalWithoutZone(const IPAddress& address) {
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  return address.IsIPv6() && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80 &&
         address.Zone().IsEmpty();
}

void LogRefusal(UText<UTF8> start, UText<UTF8> piece, UText<UTF8> end = UText<UTF8>()) {
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << start << piece << end;
  }
}

}  // namespace

std::vector<IPAddress> ParseBindAddressList(UText<UTF8> text) {
  std::vector<IPAddress> addresses;
  if (text.IsEmpty()) {
    IPAddress any = IsDualStack() ? IPAddress(IPAddress::IPv6{}) : IPAddress(IPAddress::IPv4{});
    addresses.push_back(any);
    return addresses;
  }
  for (const UText<UTF8> piece : SplitText(text, ";", true, true)) {
    const IPAddress address = piece.IsEmpty() ? IPAddress() : IPAddress::Parse(piece);
    if (!address.IsValid()) {
      LogRefusal("Illegal binding-address specification: ", piece);
    } else if (IsLinkLocalWithoutZone(address)) {
      LogRefusal("Illegal binding-address specification: ", piece,
                 " is a link-local IPV6 address and thus requires a zone index.");
    } else if (FindBindAddress(addresses, address) != addresses.end()) {
      LogRefusal("Ignoring duplicate address: ", piece);
    } else {
      addresses.push_back(address);
    }
  }
  return addresses;
}

std::vector<IPAddress>::const_iterator FindBindAddress(const std::vector<IPAddress>& list,
                                                       const IPAddress& address) {
  return std::find(list.begin(), list.end(), address);
}

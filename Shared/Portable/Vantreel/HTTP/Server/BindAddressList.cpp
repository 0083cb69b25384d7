/*
 * Turns the administrator's list of listening addresses into parsed addresses, keeping their
 * order. Each piece is checked in turn for being an address, for a missing zone and for repeating
 * an accepted one; a piece that fails goes to Refuse, which logs and optionally records it, and
 * the loop carries on with the next.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

// The mask keeps the top two bits of the second byte, so the ten-bit prefix covers fe80 to febf:
// 0xBF & 0xC0 is 0x80 and matches, 0xC0 & 0xC0 is 0xC0 and does not.
bool IsLinkLocalWithoutZone(const IPAddress& address) {
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  return address.IsIPv6() && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80 &&
         address.Zone().IsEmpty();
}

// Logs the refusal's line and advice on "critical" and keeps it when asked to.
void Refuse(std::vector<BindAddressRefusal>* refusals, std::string line, std::string advice) {
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << UText<UTF8>(line);
    if (!advice.empty()) {
      LogMessage(kCriticalChannel) << UText<UTF8>(advice);
    }
  }
  // Independent of the log channel: a refusal is kept even when nothing was logged. The strings
  // are moved only here, after the log has used them.
  if (refusals != nullptr) {
    refusals->push_back({std::move(line), std::move(advice)});
  }
}

}  // namespace

std::vector<IPAddress> ParseBindAddressList(UText<UTF8> text,
                                            std::vector<BindAddressRefusal>* refusals) {
  std::vector<IPAddress> addresses;
  // Only an empty text stands for every address. A list whose pieces are all refused returns no
  // address at all.
  if (text.IsEmpty()) {
    IPAddress any = IsDualStack() ? IPAddress(IPAddress::IPv6{}) : IPAddress(IPAddress::IPv4{});
    addresses.push_back(any);
    return addresses;
  }
  const std::string setting = kBindAddressListSetting;
  for (const UText<UTF8> piece : SplitText(text, ";", true, true)) {
    const std::string name = piece.StdString();
    // An empty piece skips the parser and takes a default address, which fails the validity check
    // below like unreadable text does.
    const IPAddress address = piece.IsEmpty() ? IPAddress() : IPAddress::Parse(piece);
    if (!address.IsValid()) {
      Refuse(refusals, "Illegal binding-address specification: " + name,
             piece.IsEmpty()
                 ? setting + " holds an empty entry (a \";\" too many): remove it."
                 : setting + " holds \"" + name +
                       "\", which is no IP address: give this machine's addresses to listen on, "
                       "separated by \";\" (such as 127.0.0.1;::1), or leave it empty to listen "
                       "on every address.");
    } else if (IsLinkLocalWithoutZone(address)) {
      Refuse(refusals,
             "Illegal binding-address specification: " + name +
                 " is a link-local IPV6 address and thus requires a zone index.",
             setting + " holds the link-local address " + name +
                 " without its interface: add the interface as its zone, such as " + name +
                 "%eth0.");
    } else if (FindBindAddress(addresses, address) != addresses.end()) {
      // The parsed addresses are compared, not their spelling, so "::1" after "0:0:0:0:0:0:0:1" is
      // a duplicate.
      Refuse(refusals, "Ignoring duplicate address: " + name, "");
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

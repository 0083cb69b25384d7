#pragma once
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The addresses the server listens on, from the admin-edited setting "BindAddressList".

// The relay's settings of where it listens, as an administrator writes them.
inline constexpr char kBindAddressListSetting[] = "_VYDRelay_HTTPServer_BindAddressList";
inline constexpr char kPortNumberSetting[] = "_VYDRelay_HTTPServer_PortNumber";

// A piece of the list that was left out: its critical line and, for a piece that was meant as an
// address, one sentence that says what to write instead (empty for a duplicate, which changes
// nothing).
struct BindAddressRefusal {
  std::string line;
  std::string advice;
};

// An empty text: one all-zero address, IPv6 ("::", both families) when the socket system is dual
// stack, else IPv4 (0.0.0.0). Otherwise the ";"-separated pieces, each trimmed of whitespace, in
// order, leaving out, each with its line on "critical" (then its advice there, when it has one):
//   an empty piece or one that is no address: "Illegal binding-address specification: " + piece;
//   an IPv6 link-local address (fe80::/10) without a zone: "Illegal binding-address
//   specification: " + piece + " is a link-local IPV6 address and thus requires a zone index.";
//   an address given before (FindBindAddress): "Ignoring duplicate address: " + piece.
// The refusals, when asked for, are appended to `refusals` as well. Never fails; the result may be
// empty.
std::vector<IPAddress> ParseBindAddressList(UText<UTF8> text,
                                            std::vector<BindAddressRefusal>* refusals = nullptr);

// The first address of the list with the family, bytes and zone of `address`, or the end.
std::vector<IPAddress>::const_iterator FindBindAddress(const std::vector<IPAddress>& list,
                                                       const IPAddress& address);

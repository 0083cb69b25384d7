#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The addresses the server listens on, from the admin-edited setting "BindAddressList".

// An empty text: one all-zero address, IPv6 ("::", both families) when the socket system is dual
// stack, else IPv4 (0.0.0.0). Otherwise the ";"-separated pieces, each trimmed of whitespace, in
// order, leaving out, each with its line on "critical":
//   an empty piece or one that is no address: "Illegal binding-address specification: " + piece;
//   an IPv6 link-local address (fe80::/10) without a zone: "Illegal binding-address
//   specification: " + piece + " is a link-local IPV6 address and thus requires a zone index.";
//   an address given before (FindBindAddress): "Ignoring duplicate address: " + piece.
// Never fails; the result may be empty.
std::vector<IPAddress> ParseBindAddressList(UText<UTF8> text);

// The first address of the list with the family, bytes and zone of `address`, or the end.
std::vector<IPAddress>::const_iterator FindBindAddress(const std::vector<IPAddress>& list,
                                                       const IPAddress& address);

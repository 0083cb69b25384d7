#pragma once
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// What holds a local TCP port that a socket could not be bound to (EADDRINUSE), as the system's
// tables of TCP sockets show it, those that ss reads too (/proc/net/tcp and /proc/net/tcp6, of
// this process's network namespace).
enum class PortUse : std::uint8_t {
  // No socket of the tables holds it (one bound without listening or connecting is not listed), or
  // the tables could not be read.
  kUnknown,
  // A socket listens on it: another program, or another server.
  kListening,
  // Connections that are open, or that their program still holds, use it as their local port.
  kConnected,
  // Only connections closed lately, which the system keeps a while: TIME-WAIT above all (up to a
  // minute), and the closing states before it (FIN-WAIT, CLOSING, LAST-ACK). A connection of a
  // socket bound without SO_REUSEADDR holds its port so even against a socket that sets it.
  kLingering,
};

// The use of `port` on `address` that the text of one table shows: the sockets whose local port is
// `port` and whose local address is `address`, or any address when either is the unspecified one
// ("0.0.0.0", "::"), an IPv4-mapped IPv6 address counting as its IPv4 address. Listening outweighs
// connected, connected outweighs lingering. Addresses are read in this machine's byte order, as the
// system writes them; the heading and any line that cannot be read are passed over.
// Threads: a pure function.
PortUse ReadPortUse(std::string_view table, const IPAddress& address, std::uint16_t port) noexcept;

// The weightier of two uses, as ReadPortUse weighs them.
PortUse WeightierPortUse(PortUse a, PortUse b) noexcept;

// ReadPortUse of both tables of this machine. Threads: any; reads /proc.
PortUse FindPortUse(const IPAddress& address, std::uint16_t port) noexcept;

#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// Which resolved addresses one tunnel may dial, judged on each address just before it is dialled
// (after name resolution, so a name or a number that the resolver reads as 0.0.0.0 is judged by
// what it became):
// 1. Its endpoint, reached through any entry of the connect list but the endpoint's own literal
//    address (a suffix entry, an entry that names a host, "0" or "127.1"), is never dialled at a
//    loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8, ::, which Linux delivers to the
//    loopback) or link-local (169.254.0.0/16, fe80::/10) address, nor at an IPv4-mapped form of
//    those. An exact entry that is the literal address ("127.0.0.1:8080", "[::1]:8080") is the
//    administrator's own choice and is dialled there.
// 2. Whatever the entry, and on the parent's road too, no tunnel dials one of the relay's own
//    listening ports at a loopback or unspecified address or at an address of this machine's
//    interfaces (IPv4-mapped forms included): a request would come back into the relay from the
//    relay itself.
// Threads: a value of one connection, used on its thread.
class EDRDialPolicy {
 public:
  // The addresses of this machine; asked only for an address on one of the relay's ports.
  using MachineAddressList = std::vector<IPAddress> (*)();

  // `literal`: the endpoint's own literal address when its Host matched an exact entry and is one
  // (LiteralAddressOf), else none. `ownPorts`: the ports the relay listens on (0s are ignored).
  EDRDialPolicy(std::optional<IPAddress> literal, std::vector<std::uint16_t> ownPorts,
                MachineAddressList machineAddresses);

  // The address of a Host's host: a dotted IPv4 address or a bracketed IPv6 address, each as
  // inet_pton reads it (no zone, no octal or short forms: "127.1" and "0" are names here), when
  // `match` is exact; else none.
  static std::optional<IPAddress> LiteralAddressOf(std::string_view host, ConnectListMatch match);

  // The port of an AF_INET or AF_INET6 address.
  static std::uint16_t PortOf(const sockaddr_storage& address) noexcept;

  // Why the address may not be dialled (kLocalThroughName, kOwnPort, "not an IP address"), or
  // none. `throughEntry` is false for the parent relay's address, which only rule 2 judges. Raises
  // what MachineAddressList raises.
  std::optional<std::string> RefusalOf(const sockaddr_storage& address, bool throughEntry) const;
  static constexpr std::string_view kLocalThroughName =
      "a local address reached through a name or a suffix entry";
  static constexpr std::string_view kOwnPort = "the relay's own port";

  // What listing an endpoint that is not on the connect list would do for its tunnels, judged from
  // its host and port alone (a name is not resolved here: one that resolves to a local address is
  // judged when it is dialled):
  struct Listing {
    enum class Outcome {
      kMayOpen,  // the tunnel may open once the endpoint is listed
      // The host is a name of a loopback, unspecified or link-local address ("localhost",
      // "*.localhost", or a form inet_pton does not read, "127.1", "0"), which rule 1 never
      // dials: only the literal address, listed and asked for as such, reaches it.
      kOnlyTheLiteral,
      // The port is one of the relay's own and the host this machine (rule 2): never.
      kNever,
    };
    Outcome outcome = Outcome::kMayOpen;
    // kOnlyTheLiteral: the literal "{address}:{port}" (IPv6 in brackets) to list instead.
    std::string literal;
  };
  // `host` as the Host field has it (an IPv6 address in brackets), `port` its port. Asks the
  // machine's addresses only for a literal address on one of the relay's ports.
  Listing ListingOf(std::string_view host, std::uint16_t port) const;

 private:
  bool IsOwnPort(std::uint16_t port) const;
  // A loopback or unspecified address, or one of this machine's (asked of machineAddresses).
  bool IsThisMachine(const IPAddress& dialled) const;

  std::optional<IPAddress> literal_;
  std::vector<std::uint16_t> ownPorts_;
  MachineAddressList machineAddresses_;
};

#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// Says in the log, on "critical", why the EDR relay refused a client's tunnel, once for each kind
// of refusal and endpoint, so that a client that asks again and again, or for ever new endpoints,
// cannot flood the log. The lines name the client's address and the endpoint ("host:port" as the
// connect list keys it, each byte outside printable ASCII as "?", cut at kMostEndpointBytes), and
// give only a remedy that can open the tunnel (EDRDialPolicy.h), where there is one:
//   kNotListed: "EDR Relay: refused the tunnel of {client} to {endpoint}: the endpoint is not on
//     the connect list; add it to _VYDRelay_EDR_ConnectList if clients may reach it"
//   kNotListedOnlyTheLiteral ({words}: the literal "{address}:{port}"): "...: the endpoint is not
//     on the connect list, and listing it would not open it: a name never reaches a local address;
//     if clients may reach {words}, list {words} as an exact entry of _VYDRelay_EDR_ConnectList and
//     have them ask for it"
//   kNotListedNever: "...: the endpoint is this relay's own port, to which the relay never tunnels;
//     listing it would not open it"
//   kLocalAddress (listed, resolved to a local address, {words} as for kNotListedOnlyTheLiteral):
//     "...: it resolves to {words}, a local address, which a name or a suffix entry never reaches;
//     if clients may reach it, list {words} as an exact entry of _VYDRelay_EDR_ConnectList and have
//     them ask for it"
//   kOwnPort (listed; {words}: "{address} port {port}"): "...: it reaches this relay's own port
//     ({words}), to which the relay never tunnels; remove the entry that lets it through from
//     _VYDRelay_EDR_ConnectList"
//   kParentIsThisRelay ({words} as for kOwnPort): "...: the parent relay it goes through
//     (__Relay_Control_Server1) reaches this relay itself ({words}); correct that setting, or set
//     _VYDRelay_EDR_DirectConnect to 1"
//   kClientNotAllowed: "EDR Relay: refused the tunnel of {client} to {endpoint}: the client may
//     not tunnel (only 127.0.0.1, ::1, registered clients and the subnets of
//     _VYDRelay_EDR_AllowedClientSubnets may); add its subnet to that setting if it may tunnel"
//   kUnresolved: "EDR Relay: refused the tunnel of {client} to {endpoint}: the endpoint's name does
//     not resolve ({words}); correct it in _VYDRelay_EDR_ConnectList or in this machine's name
//     service"
// The first kKept kinds and endpoints are remembered; past them one line, "EDR Relay: refused
// tunnels to more than {kKept} endpoints: the others are not named", stands for all the others.
// Ownership: the EDR relay owns one and lends it to its threads, which it outlives.
// Threads: any (the server's pump and the EDR threads at once); the lock is held only to look up
// the memory, never while a line is written.
class TunnelRefusalLog {
 public:
  enum class Refusal {
    kNotListed,
    kNotListedOnlyTheLiteral,
    kNotListedNever,
    kClientNotAllowed,
    kUnresolved,
    kLocalAddress,
    kOwnPort,
    kParentIsThisRelay,
  };
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kMostEndpointBytes = 256;

  TunnelRefusalLog() = default;
  TunnelRefusalLog(const TunnelRefusalLog&) = delete;
  TunnelRefusalLog& operator=(const TunnelRefusalLog&) = delete;

  // `words`: why the name does not resolve (kUnresolved), the resolver's; the address of the
  // others above. Never raises.
  void NoteRefusal(Refusal refusal, const IPAddress& client, std::string_view endpoint,
                   std::string_view words = {}) noexcept;

 private:
  using Said = SaidOnce<std::pair<Refusal, std::string>>;
  Said said_{kKept, Said::Full::kKeepFirst};
};

#pragma once
#include <cstdint>
#include <functional>

class AcceptedSocket;
class ClientRegistrationList;
class HTTPHeaderMap;
class HTTPRequestParameters;
class ClientCertificateIdentity;
class PeerAccountLookup;

// Whether the peer of a connection may act for a computer of the registration list (a certificate
// renewal it passes up, a command poll): the list says how the relay reaches the computer
// (ClientRegistrationList::Classify), and the peer must be what stands there:
//   the relay's own ComputerID: the relay's own agent (isLocalAgent);
//   kind 1, the computer itself: the peer's address is the computer's registered address (current
//     or not), or, on an authenticating relay, the verified certificate names that ComputerID;
//   kind 2, below a child relay: the same for that child relay;
//   kind 3, a proxy device: a loopback peer (127.0.0.1, ::1);
//   kind 0, unknown: nobody.
// Addresses compare with IPv4-mapped forms as IPv4. Threads: any thread; the list guards itself.
struct ComputerPeerCheck {
  // Whether the connection's peer is the relay's own agent on this machine. Empty: nobody is.
  using LocalAgentTest = std::function<bool(const AcceptedSocket& connection)>;

  ClientRegistrationList& registrations;
  bool authenticating = false;
  // Who the verified client certificate names (none: no certificate names a computer). Borrowed;
  // outlives the check.
  ClientCertificateIdentity* certificates = nullptr;
  LocalAgentTest isLocalAgent;

  bool IsPeerOfComputer(AcceptedSocket& connection, std::uint64_t computerID) const;

  // The relay's own agent as the server knows it: a peer at exactly 127.0.0.1, its IPv4-mapped
  // form or ::1 whose socket's owner is a local client account and is not open in the relay's own
  // process (IsLocalClientConnection, with `accounts` when given): never a request the relay made
  // itself, such as a tunnel that arrives from its own dialling socket, in authenticating mode as
  // in any other. Asked once per connection: the answer is kept in the AcceptedSocket for its
  // keep-alive requests and for the plug-ins that ask after authorization.
  static bool IsLocalClientAgent(const AcceptedSocket& connection,
                                 PeerAccountLookup* accounts = nullptr);
  // The same for a request: one that carries a relay's marks (IsRelayRequest) comes from another
  // relay, a child like any other even on this machine under root, never from the agent; its
  // connection is kept as no agent's for its later requests and for the checks that ask after it.
  static bool IsLocalClientAgent(const HTTPRequestParameters& request,
                                 PeerAccountLookup* accounts = nullptr);
  // Whether the request's head carries the marks of a relay's requests to its parent: the user
  // agent of its pooled parent connections ("VYDRelay {version}", kRelayUserAgentProduct).
  static bool IsRelayRequest(const HTTPHeaderMap& headers);
  // Keeps the connection of a request with a relay's marks as no agent's; any other request
  // changes nothing.
  static void NoteRelayRequest(const HTTPRequestParameters& request);
  // IsLocalClientAgent with `accounts` (borrowed; it outlives the test), the LocalAgentTest of the
  // relay's plug-ins.
  static LocalAgentTest LocalClientAgentTest(PeerAccountLookup* accounts);
};

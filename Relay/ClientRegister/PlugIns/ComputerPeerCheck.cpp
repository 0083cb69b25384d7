/*
 * Settles whether a connection's peer may act for a given ComputerID and whether that peer is this
 * machine's own agent. The first answer follows the route the registration list gives, ending in
 * an address, certificate or loopback test. The second is worked out once and stored in the
 * connection, so whichever check runs first decides for the later ones.
 */
#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"

#include <optional>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/ClientRegister/LocalClientAccount.h"
#include "Relay/ClientRegister/RegistrationEntry.h"
#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

IPAddress Unmapped(IPAddress address) {
  address.UnmapIPv4();
  return address;
}

}  // namespace

bool ComputerPeerCheck::IsPeerOfComputer(AcceptedSocket& connection,
                                         std::uint64_t computerID) const {
  // An ID of 0 is kept from matching an own ComputerID that is still 0; it goes on to Classify
  // like any other.
  if (computerID != 0 && computerID == registrations.OwnComputerID()) {
    return isLocalAgent && isLocalAgent(connection);
  }
  const NotificationRoute route = registrations.Classify(computerID);
  switch (route.kind) {
    case NotificationRoute::kRouteDirect:
    case NotificationRoute::kRouteChildRelay: {
      RegistrationEntry entry;
      // The lookup uses route.computerID, not the argument: for computer 70 below child relay 12,
      // both the address and the certificate must be those of 12.
      if (registrations.GetRegistration(route.computerID, entry) &&
          Unmapped(entry.ipAddress) == Unmapped(connection.PeerAddress())) {
        return true;
      }
      // Reached when the entry is missing or the address differs, so a computer whose address
      // changed can still prove itself by certificate.
      if (authenticating && certificates != nullptr) {
        const std::optional<std::uint64_t> certified =
            certificates->CertificateComputerID(connection);
        return certified.has_value() && *certified == route.computerID;
      }
      return false;
    }
    case NotificationRoute::kRouteProxyAgent:
      return connection.PeerAddress().IsLoopback();
    default:
      return false;
  }
}

bool ComputerPeerCheck::IsLocalClientAgent(const AcceptedSocket& connection,
                                           PeerAccountLookup* accounts) {
  // Asked once per connection: the kernel is asked for the peer's owner, and the accounts setting
  // read, at the first request only.
  if (const std::optional<bool> known = connection.LocalAgent()) {
    return *known;
  }
  // The agent speaks from the loopback address itself; a peer on another address of 127.0.0.0/8
  // is an ordinary client, whoever owns it.
  const bool isAgent = connection.PeerAddress().IsLoopback() &&
                       IsLocalClientConnection(connection.Socket(), accounts);
  // A negative answer is stored too, which spares ordinary clients a second lookup.
  connection.NoteLocalAgent(isAgent);
  return isAgent;
}

bool ComputerPeerCheck::IsLocalClientAgent(const HTTPRequestParameters& request,
                                           PeerAccountLookup* accounts) {
  // Must come first: it stores false for a relay's request, and the call below then returns that
  // without asking who owns the socket.
  NoteRelayRequest(request);
  return IsLocalClientAgent(request.Connection(), accounts);
}

bool ComputerPeerCheck::IsRelayRequest(const HTTPHeaderMap& headers) {
  const UText<UTF8> agent = headers.FindFirst("User-Agent");
  const std::size_t product = kRelayUserAgentProduct.Length();
  // The length must exceed the product's, because the character after it is read below. With
  // "VYDRelay" as the product, "VYDRelay 11" passes, while "VYDRelay" alone and "VYDRelayX 11" do
  // not.
  return agent.Length() > product &&
         TextEquals(UText<UTF8>(agent.begin(), agent.begin() + product), kRelayUserAgentProduct) &&
         agent.begin()[product] == ' ';
}

void ComputerPeerCheck::NoteRelayRequest(const HTTPRequestParameters& request) {
  if (IsRelayRequest(request.Headers())) {
    request.Connection().NoteLocalAgent(false);
  }
}

ComputerPeerCheck::LocalAgentTest ComputerPeerCheck::LocalClientAgentTest(
    PeerAccountLookup* accounts) {
  // This test sees only the connection, not the headers, so it knows of a relay's marks only if
  // NoteRelayRequest ran earlier.
  return [accounts](const AcceptedSocket& connection) {
    return IsLocalClientAgent(connection, accounts);
  };
}

#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Relay/ClientTrustStore.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class AcceptedSocket;
class ActionSiteEpochClearing;
class EDRRelay;
class PeerAccountLookup;
class RelayRegistrationList;

// The relay's HTTP server. In authenticating mode it admits to the plug-ins only the clients whose
// certificate chains to the action-site masthead's signers, and where a plug-in asks, that are
// registered below this relay. Authorize, in order:
// 1. Not authenticating: allow.
// 2. Not TLS: refuse (plain HTTP reaches nobody's plug-in, loopback included).
// 3. The connection's certificate is verified once (ClientTrustStore::VerifyClientCertificate; the
//    state is kept in the AcceptedSocket for its keep-alive requests).
// 4. The relay's own agent (ComputerPeerCheck::IsLocalClientAgent with the peer accounts given: a
//    loopback peer whose socket belongs to a local client account, asked once per connection and
//    kept in the AcceptedSocket): allow. Any other loopback peer goes on like a remote one, and so
//    does a connection whose requests carry a relay's marks (another relay on this machine, noted
//    before the request is offered to anything: ComputerPeerCheck::NoteRelayRequest).
// 5. A plug-in that requires no authentication: allow.
// 6. Certificate not verified: refuse.
// 7. A certificate whose common name begins with "ServerSigningCertificate": allow.
// 8. A plug-in that requires no registered computer: allow.
// 9. The registration list's answer for the certificate's computer ID (a certificate without one
//    raises, and the pump closes the connection).
// Without a plug-in (a static file) steps 5 and 8 do not allow. A refusal is the server's 403.
// With the EDR relay enabled ("_VYDRelay_EDR_IsEnabled"), every parsed request is first offered to
// it (FilterRequest): a tunnel it takes leaves the pump for an EDR thread, unlogged.
// Each dispatch checks the action-site epoch and each pass runs its clearing
// (ActionSiteEpochClearing.h).
// Ownership: borrows the registration list, the trust store, the epoch clearing and the peer
// accounts (none: the kernel's answer), which outlive the server; owns the EDR relay. Threads:
// the hooks run on the pump thread; the static operations on any thread.
class RelayHTTPServer : public HTTPServer {
 public:
  // The base server, then the EDR relay when it is enabled. An authenticating relay judges its
  // clients by the trust store (filled with the masthead's signers by its maker). Raises what the
  // base raises; no server is built then.
  RelayHTTPServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
                  Event& stopEvent, ListeningSocketList* sockets,
                  std::optional<AutoSSL_CTX> tlsContext, RelayRegistrationList& registrationList,
                  ClientTrustStore& trust, ActionSiteEpochClearing& epochClearing,
                  bool authenticating, PeerAccountLookup* peerAccounts = nullptr);
  ~RelayHTTPServer() override;

  // The computer ID of the connection's client certificate: the decimal number after "ComputerID:"
  // in the first "name" subject attribute that begins with it. Raises NotANumeral (no such
  // attribute, no certificate, or not a number) or NumeralTooLarge; the pump then closes the
  // connection unanswered.
  static std::uint64_t CertificateComputerID(AcceptedSocket& connection);
  // The same for a certificate.
  static std::uint64_t CertificateComputerID(X509* certificate);

  // The trusted certificates and the client certificates verified so far, for tests.
  std::size_t TrustedCountForTest() const noexcept { return trust_.TrustedCount(); }
  std::size_t VerificationCountForTest() const noexcept {
    return trust_.VerificationCountForTest();
  }

 protected:
  void OnRequest() override;
  void OnPump() override;
  bool Authorize(AcceptedSocket& connection, ServerPlugIn* plugIn) override;
  // EDRRelay::SubmitRequestToEDR with the EDR relay; -1 without.
  int FilterRequest(const SharingPtr<HTTPRequestParameters>& request) override;

 private:
  RelayRegistrationList& registrationList_;
  ClientTrustStore& trust_;
  ActionSiteEpochClearing& epochClearing_;
  bool authenticating_;
  PeerAccountLookup* peerAccounts_;
  std::unique_ptr<EDRRelay> edrRelay_;
};

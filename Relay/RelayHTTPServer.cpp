/*
 * Adds the relay's own behaviour to the base HTTP server through its hooks: epoch clearing on
 * requests and pump passes, an offer of each request to the EDR relay, and the decision whether a
 * client may reach a plug-in. FilterRequest notes relay marks on the connection's request, and
 * Authorize later asks the peer check that depends on them. Certificate results are stored in the
 * connection, so later requests on it reuse them.
 */
#include "Relay/RelayHTTPServer.h"

#include <utility>

#include "Relay/ActionSiteEpochClearing.h"
#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/EDRRelay/EDRRelay.h"
#include "Relay/EDRRelay/EDRRelayThread.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

RelayHTTPServer::RelayHTTPServer(const HTTPServerConfiguration& configuration,
                                 const PlugInRegistry& registry, Event& stopEvent,
                                 ListeningSocketList* sockets,
                                 std::optional<AutoSSL_CTX> tlsContext,
                                 RelayRegistrationList& registrationList, ClientTrustStore& trust,
                                 ActionSiteEpochClearing& epochClearing, bool authenticating,
                                 PeerAccountLookup* peerAccounts)
    : HTTPServer(configuration, registry, stopEvent, sockets, std::move(tlsContext)),
      registrationList_(registrationList),
      trust_(trust),
      epochClearing_(epochClearing),
      authenticating_(authenticating),
      peerAccounts_(peerAccounts) {
  // edrRelay_ stays null when EDR is off, and FilterRequest takes that as its sign to answer -1.
  if (configuration.EDR.IsEnabled) {
    edrRelay_ = std::make_unique<EDRRelay>(configuration, stopEvent, registrationList,
                                           EDRRelayThread::Maker());
  }
}

// Defined here because the header only declares EDRRelay, and the unique_ptr needs the complete
// type to delete it.
RelayHTTPServer::~RelayHTTPServer() = default;

void RelayHTTPServer::OnRequest() { epochClearing_.CheckOnRequest(); }

void RelayHTTPServer::OnPump() { epochClearing_.ClearOnPass(Senders()); }

int RelayHTTPServer::FilterRequest(const SharingPtr<HTTPRequestParameters>& request) {
  // Before any check asks who the peer is: a child relay's connection is never the agent's.
  ComputerPeerCheck::NoteRelayRequest(*request);
  return edrRelay_ ? edrRelay_->SubmitRequestToEDR(request) : -1;
}

std::uint64_t RelayHTTPServer::CertificateComputerID(AcceptedSocket& connection) {
  return CertificateComputerID(connection.PeerCertificate().Get());
}

std::uint64_t RelayHTTPServer::CertificateComputerID(X509* certificate) {
  // A missing field and a field that is no number both end in an exception from the parse, so no
  // ID such as 0 stands for "none". A subject name with "ComputerID:1234" gives 1234.
  return ParseUInt64(FindSubjectNameField(certificate, kSubjectComputerIDPrefix).Text());
}

bool RelayHTTPServer::Authorize(AcceptedSocket& connection, ServerPlugIn* plugIn) {
  // 1, 2.
  if (!authenticating_) {
    return true;
  }
  if (!connection.IsTLS()) {
    return false;
  }
  // 3.
  if (connection.ClientCertificateState() == AcceptedSocket::kCertificateNotVerified) {
    connection.SetClientCertificateState(trust_.VerifyClientCertificate(connection)
                                             ? AcceptedSocket::kCertificateVerified
                                             : AcceptedSocket::kCertificateFailed);
  }
  // 4. Only the relay's own agent among the loopback peers: any local program reaches 127.0.0.1.
  // The answer is kept in the connection, as the certificate state is.
  if (ComputerPeerCheck::IsLocalClientAgent(connection, peerAccounts_)) {
    return true;
  }
  // 5-8.
  if (plugIn != nullptr && !plugIn->RequiresAuthentication()) {
    return true;
  }
  if (connection.ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
    return false;
  }
  // A common name means something only in a verified certificate, so this test has to stay below
  // the state check.
  if (IsServerSigningCertificate(connection.PeerCertificate().Get())) {
    return true;
  }
  if (plugIn != nullptr && !plugIn->RequiresRegisteredComputer()) {
    return true;
  }
  // 9.
  return registrationList_.IsRegisteredComputer(CertificateComputerID(connection));
}

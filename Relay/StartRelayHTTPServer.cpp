#include "Relay/StartRelayHTTPServer.h"

#include <atomic>
#include <exception>
#include <utility>

#include "Relay/ActionSiteEpochClearing.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/ClientTrustStore.h"
#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"
#include "Relay/Errors.h"
#include "Relay/GatherService/GatherMirror/RelayGatherMirrorNewPlugIn.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/RegisterRelayPlugIns.h"
#include "Relay/RelayHTTPServer.h"
#include "Relay/RelayRunObserver.h"
#include "Relay/RelayTLSCredentials.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

bool ReadAuthenticatingMode() {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Comm", "Authenticating", 0).Value() !=
         0;
}

}  // namespace

namespace {

constexpr UText<UTF8> kGeneratedCertificateName = "TarvokServer.pem";

// "TarvokServer.pem" in the server storage folder; empty (kept in memory) without that folder.
FileLocation GeneratedCertificateLocation() {
  try {
    return FileLocation(GetServerStoragePath(), kGeneratedCertificateName);
  } catch (const std::exception&) {
    return FileLocation();
  }
}

}  // namespace

void StartRelayHTTPServer(const RelayServerComponents& components) {
  HTTPServerConfiguration& configuration = components.configuration;
  // 1.
  const bool authenticating = ReadAuthenticatingMode();
  configuration.AllowSSLMixedMode = true;
  // 2.
  PlugInRegistry registry;
  RegisterRelayPlugIns(registry, components, authenticating, PlugInStage::kServerStart);
  // 3-6.
  const RelayTLSCredentials credentials(components.masthead.UseCurrentClientCertificate());
  if (authenticating && !credentials.IsLoaded()) {
    throw AuthenticatingWithoutCredentials();
  }
  // 7.
  RegisterRelayPlugIns(registry, components, authenticating, PlugInStage::kAfterCredentials);
  // The context of step 10 is made first: credentials that libssl refuses end the run before a
  // port is opened, and before a server exists whose end would read as a stop.
  // Without credentials of its own the server's generated certificate is made (or read again from
  // the server storage folder) here too, so that the port opens ready to answer.
  AutoSSL_CTX context;
  if (credentials.IsLoaded()) {
    context = credentials.CreateTLSContext(configuration.RequireTLS12);
  } else {
    configuration.GeneratedCertificateFile = GeneratedCertificateLocation();
    context = CreateServerTLSContext(configuration);
  }
  // The listening sockets.
  ListeningSocketList sockets;
  if (!StartHTTPServer(configuration, components.stop, sockets, components.console)) {
    return;
  }
  if (components.ownEndpoints != nullptr) {
    components.ownEndpoints->Set(ListeningEndpointsOf(sockets));
  }
  // The relay's server with the context made above, which judges clients in authenticating mode
  // by the masthead's signers, and the clearing for a new action-site epoch that its passes run.
  ClientTrustStore trust(components.revocations);
  if (authenticating) {
    trust.TrustActionSiteSigners();
  }
  ActionSiteEpochClearing epochClearing(components.stop, components.mailboxState,
                                        components.downloadManager, components.masthead);
  RelayHTTPServer server(configuration, registry, components.stop, &sockets, std::move(context),
                         components.registrationList, trust, epochClearing, authenticating,
                         components.peerAccounts);
  // 11.
  if (authenticating) {
    server.RequestClientCertificates();
  }
  // 12.
  components.notificationQueue.NotifyOwnClientRegister();
  if (components.observer != nullptr) {
    components.observer->ServerBuilt(server);
  }
  // 13.
  server.PumpSockets();
}

#include "Relay/StartRelayHTTPServer.h"

#include <atomic>
#include <exception>
#include <utility>

#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"
#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/DownloadRequest/DownloadMirrorPlugIn.h"
#include "Relay/GatherService/GatherMirror/RelayGatherMirrorNewPlugIn.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/RegisterRelayPlugIns.h"
#include "Relay/RelayHTTPServer.h"
#include "Relay/RelayRunObserver.h"
#include "Relay/RelayTLSCredentials.h"
#include "Relay/ReportUpload/RelayFastQuestionPlugIn.h"
#include "Relay/ReportUpload/RelayPostFilePlugIn.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

bool ReadAuthenticatingMode() {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Comm", "Authenticating", 0).Value() !=
         0;
}

// The plug-ins that the start makes itself, before the others, one row each in order:
// 1 RelayGatherMirrorNewPlugIn "cgi-bin/qzenterprise/VYDGatherMirrorNew.exe", 2
// DownloadMirrorPlugIn "qzmirror/downloads", 3 RelayKeyExchangePlugIn "key-exchange" and
// "manual-key-exchange", 4 RelayClientCertUpdatePlugIn "update-client-certificate", 5
// RelayPostFilePlugIn "cgi-bin/qzenterprise/PostFile.exe", 6 RelayFastQuestionPlugIn
// "retrieve-query-content"; those of 3, 4 and 6 are given the authenticating mode.
void RegisterStartPlugIns(PlugInRegistry& registry, const RelayServerComponents& components,
                          bool authenticating) {
  // RelayGatherMirrorNewPlugIn.
  registry.Register(std::make_unique<RelayGatherMirrorNewPlugIn>(
      components.siteMap, components.gatherState, components.OperatorCheckFunction()));

  // DownloadMirrorPlugIn.
  registry.Register(std::make_unique<DownloadMirrorPlugIn>(
      components.gatherOptions, components.downloadCache, components.downloadManager));

  // RelayKeyExchangePlugIn.
  registry.Register(
      std::make_unique<RelayKeyExchangePlugIn>(authenticating, components.parentRequester));
  // RelayClientCertUpdatePlugIn; the relay's own agent is known by its loopback account.
  registry.Register(std::make_unique<RelayClientCertUpdatePlugIn>(
      ComputerPeerCheck{components.registrationList, authenticating, &components.certificates,
                        &ComputerPeerCheck::IsLocalClientAgent},
      components.parentRequester));

  // RelayPostFilePlugIn; console uploads are open to the relay's own agent as the
  // certificate update above knows it.
  registry.Register(std::make_unique<RelayPostFilePlugIn>(components.postFileOptions,
                                                          &ComputerPeerCheck::IsLocalClientAgent,
                                                          components.uploadManager != nullptr));

  // RelayFastQuestionPlugIn.
  registry.Register(std::make_unique<RelayFastQuestionPlugIn>(authenticating, components.queries));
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
  RegisterStartPlugIns(registry, components, authenticating);
  // 3-6.
  const RelayTLSCredentials credentials(components.masthead.UseCurrentClientCertificate());
  if (authenticating) {
    if (!credentials.IsLoaded()) {
      LogLine(kCriticalChannel,
              "Cannot start in authenticating mode: the client certificates either do not exist "
              "or are not valid. The client must perform a successful key exchange before "
              "authenticating mode can be used.");
      return;
    }
  }
  // 7.
  RegisterRelayPlugIns(registry, components, authenticating);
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
  // The relay's server with the context made above, which judges clients in authenticating mode.
  RelayHTTPServer server(configuration, registry, components.stop, &sockets, std::move(context),
                         components.registrationList, components.mailboxState,
                         components.downloadManager, components.masthead, authenticating);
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

#include "Relay/RegisterRelayPlugIns.h"

#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/IncomingRelayStatusPlugIn.h"
#include "Relay/Diagnostics/RelayDiagnosticsPlugIn.h"
#include "Relay/DownloadRequest/DownloadRequestPlugIn.h"
#include "Relay/GatherService/GatherMirror/MastheadPlugin.h"
#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadEncryptionCertificate.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Mailbox/MailboxPlugIn.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Notification/Incoming/IncomingNotificationPlugIn.h"
#include "Relay/ReportUpload/PostResultsPlugIn.h"
#include "Relay/ReportUpload/UploadManager.h"
#include "Relay/SiteFileDownload/SiteFileDownloadPlugIn.h"
#include "Shared/DownloadMirror/VYDMirrorRequestPlugIn.h"
#include "Shared/Portable/DownloadManager/DownloadPluginManager.h"
#include "Shared/Portable/DownloadManager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

// One row per plug-in, in order; a row registers its plug-in:
//   registry.Register(std::make_unique<ClientRegisterPlugIn>(components.registrationList, ...));
void RegisterRelayPlugIns(PlugInRegistry& registry, const RelayServerComponents& components,
                          bool authenticating) {
  // ClientRegisterPlugIn.
  registry.Register(std::make_unique<ClientRegisterPlugIn>(
      components.registrationList, components.incomingQueue, components.notificationQueue,
      ClientRegisterComponents{components.masthead, components.gatherState, components.mailboxState,
                               &components.certificates, &components.operators,
                               components.uploadManager},
      components.parentRequester, authenticating));

  // VYDGatherMirrorPlugIn.
  registry.Register(std::make_unique<VYDGatherMirrorPlugIn>(
      components.gatherOptions, components.stop, components.siteMap, components.gatherState,
      components.downloadManager, components.parentRequester, components.downloadPlugins,
      &components.mailboxState, components.CertificateComputerIDFunction()));

  // PostResultsPlugIn.
  registry.Register(std::make_unique<PostResultsPlugIn>(
      components.uploadTracking, components.parentRequester, components.gatherOptions,
      &ActionSiteEncryptionCertificate));

  // DownloadRequestPlugIn.
  registry.Register(std::make_unique<DownloadRequestPlugIn>(
      components.gatherOptions, components.downloadCache, components.downloadManager));

  // VYDMirrorRequestPlugIn; the operator check admits others than the relay's own machine.
  registry.Register(std::make_unique<VYDMirrorRequestPlugIn>(
      components.gatherOptions, components.downloadCache, components.downloadManager,
      components.OperatorCheckFunction()));

  // MastheadPlugin.
  registry.Register(std::make_unique<MastheadPlugin>(
      components.gatherState, components.masthead.GetGatherURL(), &ActionSiteMastheadPath));

  // MailboxPlugIn.
  registry.Register(std::make_unique<MailboxPlugIn>(components.mailboxState,
                                                    components.CertificateComputerIDFunction()));

  // IncomingNotificationPlugIn.
  registry.Register(std::make_unique<IncomingNotificationPlugIn>(components.incomingQueue));

  // IncomingRelayStatusPlugIn.
  registry.Register(std::make_unique<IncomingRelayStatusPlugIn>(components.relayStatus,
                                                                components.registrationList));

  // RelayDiagnosticsPlugIn.
  registry.Register(std::make_unique<RelayDiagnosticsPlugIn>(
      components.gatherOptions, components.postFileOptions, components.configuration,
      components.siteMap, components.uploadTracking, components.diagnosticsSessions,
      components.uploadManager, components.queries));

  // SiteFileDownloadPlugIn.
  registry.Register(std::make_unique<SiteFileDownloadPlugIn>());
}

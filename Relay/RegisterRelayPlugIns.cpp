/*
 * Holds the relay's plug-ins as one constant table and registers those of a requested stage. Each
 * row pairs a stage with a small factory function, which picks what its plug-in needs out of the
 * shared components. RegisterRelayPlugIns walks the table, calls the factories of the matching
 * rows and hands the results to the registry. It keeps no state between calls, so the caller has
 * to ask for each stage once.
 */
#include "Relay/RegisterRelayPlugIns.h"

#include <memory>

#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"
#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"
#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/IncomingRelayStatusPlugIn.h"
#include "Relay/Diagnostics/RelayDiagnosticsPlugIn.h"
#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"
#include "Relay/Downloads/Serve/DownloadRequestPlugIn.h"
#include "Relay/GatherService/GatherMirror/MastheadPlugin.h"
#include "Relay/GatherService/GatherMirror/RelayGatherMirrorNewPlugIn.h"
#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Mailbox/MailboxPlugIn.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Notification/Incoming/IncomingNotificationPlugIn.h"
#include "Relay/ReportUpload/Intake/PostResultsPlugIn.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/SiteFileDownload/SiteFileDownloadPlugIn.h"
#include "Relay/Downloads/Status/VYDMirrorRequestPlugIn.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/ReportUpload/Intake/RelayFastQuestionPlugIn.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/ReportUpload/Uploads/RelayPostFilePlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"

namespace {

using Components = RelayServerComponents;

// One row per plug-in, in the order of registration: its stage and how it is made from the run's
// components and the authenticating mode.
struct PlugInRow {
  // Only rows of the same stage are ordered against each other by the table; the two stages are
  // registered by separate calls.
  PlugInStage stage;
  // A plain function pointer, so the factories are lambdas without captures and everything they
  // use must come through the two parameters. Each lambda names its return type, because one that
  // returned a unique_ptr to the derived class would not convert to this pointer type.
  std::unique_ptr<ServerPlugIn> (*make)(const Components& components, bool authenticating);
};

// Six rows belong to the server start and eleven to the stage after the credentials. A new plug-in
// needs a row here and nothing else in this function's code. Rows that leave the bool unnamed make
// the same plug-in in either mode.
const PlugInRow kRelayPlugIns[] = {
    {PlugInStage::kServerStart,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<RelayGatherMirrorNewPlugIn>(c.siteMap, c.gatherState, c.operators);
     }},
    {PlugInStage::kServerStart,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // The download settings, cache and manager are the same objects that the
       // VYDMirrorRequestPlugIn row passes on, so both plug-ins work on one download state.
       return std::make_unique<DownloadMirrorPlugIn>(c.downloadSettings, c.downloadCache,
                                                     c.downloadManager);
     }},
    {PlugInStage::kServerStart,
     [](const Components& c, bool authenticating) -> std::unique_ptr<ServerPlugIn> {
       // The mode is fixed when the plug-in is made; a later change of mode would not reach it
       // through this value.
       return std::make_unique<RelayKeyExchangePlugIn>(authenticating, c.parentRequester);
     }},
    // The relay's own agent is known by its loopback account.
    {PlugInStage::kServerStart,
     [](const Components& c, bool authenticating) -> std::unique_ptr<ServerPlugIn> {
       // The check is put together in place from the registration list, the mode, the certificates
       // and the test for the local agent. The certificates go in as a pointer, so they must live
       // for as long as the check uses them.
       return std::make_unique<RelayClientCertUpdatePlugIn>(
           ComputerPeerCheck{c.registrationList, authenticating, &c.certificates,
                             ComputerPeerCheck::LocalClientAgentTest(c.peerAccounts)},
           c.parentRequester);
     }},
    // Console uploads are open to the relay's own agent as the certificate update knows it.
    {PlugInStage::kServerStart,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // This plug-in learns only whether an upload manager exists, as a bool, and gets no access
       // to the manager itself. The pointer is null when the relay runs without one.
       return std::make_unique<RelayPostFilePlugIn>(
           c.postFileOptions, ComputerPeerCheck::LocalClientAgentTest(c.peerAccounts),
           c.uploadManager != nullptr, c.volumeRoom);
     }},
    {PlugInStage::kServerStart,
     [](const Components& c, bool authenticating) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<RelayFastQuestionPlugIn>(authenticating, c.queries);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool authenticating) -> std::unique_ptr<ServerPlugIn> {
       // The nested components are filled by position: the nullptr takes the seventh place so that
       // the peer accounts land in the eighth. A member added or moved in ClientRegisterComponents
       // has to be matched here. The upload manager is passed on unchecked and can be null.
       return std::make_unique<ClientRegisterPlugIn>(c.registrationList, c.incomingQueue,
                                                     c.notificationQueue,
           ClientRegisterComponents{c.masthead, c.gatherState, c.mailboxState, &c.certificates,
                                    &c.operators, c.uploadManager, nullptr, c.peerAccounts},
                                                     c.parentRequester, authenticating);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // The mailbox state and the certificates are passed as pointers, the other components as
       // they stand, so the two must outlive the plug-in's use of them.
       return std::make_unique<VYDGatherMirrorPlugIn>(c.gatherOptions, c.gatherState,
                                                      c.parentRequester, c.characterSets,
                                                      &c.mailboxState, &c.certificates);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<PostResultsPlugIn>(c.uploadTracking, c.reportForwarding, c.results,
                                                  c.volumeRoom);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // The hand-over object given here is how requests taken by this plug-in can meet the
       // downloading side, while the volume room is the same one that the upload plug-ins get.
       return std::make_unique<DownloadRequestPlugIn>(c.downloadSettings, c.downloadCache,
                                                      c.downloadHandOver, c.volumeRoom);
     }},
    // The operator check admits others than the relay's own machine.
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<VYDMirrorRequestPlugIn>(c.downloadSettings, c.downloadCache,
                                                       c.downloadManager, c.operators);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // The gather URL is asked for now, while the plug-in is being made, so the masthead has to
       // be loaded before this stage is registered. ActionSiteMastheadPath is passed by address
       // and is not called here.
       return std::make_unique<MastheadPlugin>(
           c.gatherState, c.masthead.GetGatherURL(), &ActionSiteMastheadPath);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<MailboxPlugIn>(c.mailboxState, c.jsonBodies, c.certificates);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // The host resolver is passed as a function, so no name is looked up during registration.
       return std::make_unique<IncomingNotificationPlugIn>(
           c.incomingQueue, c.jsonBodies, &NotificationSenderCheck::ResolveHostAddresses,
           c.peerAccounts);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool authenticating) -> std::unique_ptr<ServerPlugIn> {
       // The registration list and the mode go in together, as they do for the certificate update
       // and the client registration.
       return std::make_unique<IncomingRelayStatusPlugIn>(c.relayStatus, c.registrationList,
                                                          c.jsonBodies, authenticating);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       // Eleven arguments matched by position. The upload manager is again a pointer that can be
       // null, here passed on without a test.
       return std::make_unique<RelayDiagnosticsPlugIn>(c.gatherOptions, c.downloadSettings,
                                                         c.reportSettings, c.postFileOptions,
                                                        c.configuration, c.siteMap,
                                                        c.uploadTracking, c.diagnosticsSessions,
                                                         c.uploadManager, c.queries, c.results);
     }},
    {PlugInStage::kAfterCredentials,
     [](const Components& c, bool) -> std::unique_ptr<ServerPlugIn> {
       return std::make_unique<SiteFileDownloadPlugIn>(c.characterSets);
     }},
};

}  // namespace

void RegisterRelayPlugIns(PlugInRegistry& registry, const RelayServerComponents& components,
                          bool authenticating, PlugInStage stage) {
  for (const PlugInRow& row : kRelayPlugIns) {
    if (row.stage == stage) {
      // The new plug-in is handed over as a temporary unique_ptr, so nothing is kept here. If a
      // factory throws, the rows before it stay registered and the later ones are not made.
      registry.Register(row.make(components, authenticating));
    }
  }
}

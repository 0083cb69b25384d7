#pragma once
#include "Relay/RelayServerComponents.h"

class PlugInRegistry;

// When the server start registers a plug-in: with the start's own, before the TLS credentials are
// chosen, or after them, once an authenticating relay knows it has credentials to start with.
enum class PlugInStage { kServerStart, kAfterCredentials };

// Creates the relay's plug-ins of the stage and registers each with the registry, in the order of
// the one table of the relay's plug-ins (RegisterRelayPlugIns.cpp):
//   server start: RelayGatherMirrorNewPlugIn "cgi-bin/qzenterprise/VYDGatherMirrorNew.exe",
//     DownloadMirrorPlugIn "qzmirror/downloads", RelayKeyExchangePlugIn "key-exchange" and
//     "manual-key-exchange", RelayClientCertUpdatePlugIn "update-client-certificate",
//     RelayPostFilePlugIn "cgi-bin/qzenterprise/PostFile.exe", RelayFastQuestionPlugIn
//     "retrieve-query-content";
//   after the credentials: ClientRegisterPlugIn "cgi-bin/qzenterprise/ClientRegister.exe",
//     VYDGatherMirrorPlugIn "cgi-bin/qzenterprise/VYDGatherMirror.exe", PostResultsPlugIn
//     "cgi-bin/qzenterprise/PostResults.exe", DownloadRequestPlugIn "cgi-bin/DownloadRequest",
//     VYDMirrorRequestPlugIn "cgi-bin/qzenterprise/VYDMirrorRequest.exe", MastheadPlugin
//     "masthead", MailboxPlugIn "mailbox-request", IncomingNotificationPlugIn "notify",
//     IncomingRelayStatusPlugIn "relay-status", RelayDiagnosticsPlugIn
//     "cgi-bin/qzenterprise/RelayDiagnostics.exe", SiteFileDownloadPlugIn "qzsites".
// A plug-in that is not built yet is not registered, so its paths reach the static files (GET) or
// 405. Each plug-in is given the components it needs, and the authenticating mode that the start
// read. Raises what a plug-in's creation raises.
// Threads: the service thread, before the server is built.
void RegisterRelayPlugIns(PlugInRegistry& registry, const RelayServerComponents& components,
                          bool authenticating, PlugInStage stage);

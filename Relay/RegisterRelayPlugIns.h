#pragma once
#include "Relay/RelayServerComponents.h"

class PlugInRegistry;

// Creates the relay's plug-ins that the server start does not make itself and registers each with
// the registry, in this order (the start's own six come before them):
//   7 ClientRegisterPlugIn "cgi-bin/qzenterprise/ClientRegister.exe", 8 VYDGatherMirrorPlugIn
//   "cgi-bin/qzenterprise/VYDGatherMirror.exe", 9 PostResultsPlugIn
//   "cgi-bin/qzenterprise/PostResults.exe", 10 DownloadRequestPlugIn "cgi-bin/DownloadRequest",
//   11 VYDMirrorRequestPlugIn "cgi-bin/qzenterprise/VYDMirrorRequest.exe", 12 MastheadPlugin
//   "masthead", 13 MailboxPlugIn "mailbox-request", 14 IncomingNotificationPlugIn "notify",
//   15 IncomingRelayStatusPlugIn "relay-status", 16 RelayDiagnosticsPlugIn
//   "cgi-bin/qzenterprise/RelayDiagnostics.exe", 17 SiteFileDownloadPlugIn "qzsites".
// A plug-in that is not built yet is not registered, so its paths reach the static files (GET) or
// 405. Each plug-in is given the components it needs, and the authenticating mode that the start
// read. Raises what a plug-in's creation raises.
// Threads: the service thread, before the server is built.
void RegisterRelayPlugIns(PlugInRegistry& registry, const RelayServerComponents& components,
                          bool authenticating);

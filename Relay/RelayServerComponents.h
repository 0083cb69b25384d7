#pragma once
#include <functional>

#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

class BufferDirectoryUsage;
class ConsoleLines;
class DiagnosticsSessionStore;
class DownloadCache;
class DownloadSettings;
class DownloadPluginManager;
class Event;
class GatherOptionsManager;
class GatherState;
class HTTPServerConfiguration;
class IncomingNotificationQueue;
class LogFileStatusUpdater;
class MailboxState;
class OutgoingNotificationQueue;
class PostFileOptionsManager;
class RelayHTTPRequester;
class RelayRegistrationList;
class ReportSettings;
class ServiceDownloadManager;
class URLToGatherIDMap;
struct RelayComponentFunctions;

// The run's components that the relay's HTTP server start and the plug-ins it registers are given,
// in the order the run sequence makes them. A component that a plug-in needs joins the record as
// one more reference at its place in that order, filled where RelayRun makes the record.
// Ownership: every member is owned by RelayRun and outlives the server and its request threads
// (the server joins them before it goes). Threads: filled and read on the service thread; the
// plug-ins use the components from their request threads as each component allows.
struct RelayServerComponents {
  // The server settings; the start marks them as a relay's (AllowSSLMixedMode).
  HTTPServerConfiguration& configuration;
  // The relay's stop event: once set, the server returns (and its destruction sets it).
  Event& stop;
  RelayRegistrationList& registrationList;
  // The directories and limits of gathering, of downloads and of report intake.
  GatherOptionsManager& gatherOptions;
  DownloadSettings& downloadSettings;
  ReportSettings& reportSettings;
  // The news from the parent, taken by "notify" and "NotifyClient"/"NotifyAllClients".
  IncomingNotificationQueue& incomingQueue;
  OutgoingNotificationQueue& notificationQueue;
  // The site versions that child relays post to "relay-status", sent up by its task.
  MutexGuarded<RelayStatusMap>& relayStatus;
  // The site URLs and their IDs: the gather loop installs archives by them.
  URLToGatherIDMap& siteMap;
  // The download cache and the download manager: the download plug-ins answer from the cache and
  // hand what it lacks to the manager, and the gather loop drives the manager's rounds.
  DownloadCache& downloadCache;
  ServiceDownloadManager& downloadManager;
  // The sites' gather states: the masthead plug-in serves the action site's mirrored masthead, the
  // gather mirror the committed sites, and the gather loop launches the queued gathers.
  GatherState& gatherState;
  // The mailboxes: "mailbox-request" answers child relays from it, the gather mirror serves the
  // mailbox sites.
  MailboxState& mailboxState;
  // The operations of the other components (gather state, downloads, mailboxes, the client
  // certificate, ...) that the plug-ins call.
  const RelayComponentFunctions& components;
  // The settings and directories of file uploads.
  PostFileOptionsManager& postFileOptions;
  // The usage of the report forwarding buffer directory: the post-results plug-in refuses reports
  // by it, and the diagnostics page shows it.
  BufferDirectoryUsage& uploadTracking;
  // The diagnostics page's password, login tokens and sessions.
  DiagnosticsSessionStore& diagnosticsSessions;
  LogFileStatusUpdater& logFile;
  RelayHTTPRequester& parentRequester;
  // The masthead's choice of the client certificate files: true for the current ones, false for
  // the legacy ones.
  std::function<bool()> useCurrentClientCertificate;
  // The download plug-ins, followed by the gather loop (GatherMain) in every pass; none in runs
  // that build no downloads.
  DownloadPluginManager* downloadPlugins = nullptr;
  // The console run's lines, where the server start says where it listens and why it cannot;
  // none outside the console run.
  ConsoleLines* console = nullptr;
};

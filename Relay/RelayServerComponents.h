#pragma once
#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

class ActionSiteMasthead;
class BufferDirectoryUsage;
class CharacterSetNames;
class ConsoleLines;
class DiagnosticsSessionStore;
class DownloadCache;
class DownloadHandOver;
class DownloadSettings;
class Event;
class GatherOptionsManager;
class GatherState;
class HTTPServerConfiguration;
class IncomingNotificationQueue;
class JSONBodyBudget;
class ListeningEndpoints;
class LogFileStatusUpdater;
class MailboxState;
class OutgoingNotificationQueue;
class PeerAccountLookup;
class PostFileOptionsManager;
class QueryResultQueue;
class QueryStore;
class RelayHTTPRequester;
class RelayRegistrationList;
class ReportForwarding;
class ReportSettings;
class RelayRunObserver;
class RevocationStore;
class ServiceDownloadManager;
class URLToGatherIDMap;
class UploadManager;
class VolumeRoom;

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
  // The content-file and system character sets, as the run resolved them at start.
  const CharacterSetNames& characterSets;
  // The news from the parent, taken by "notify" and "NotifyClient"/"NotifyAllClients".
  IncomingNotificationQueue& incomingQueue;
  OutgoingNotificationQueue& notificationQueue;
  // The site versions that child relays post to "relay-status", sent up by its task.
  MutexGuarded<RelayStatusMap>& relayStatus;
  // What the JSON bodies of "mailbox-request", "notify" and "relay-status" hold at once.
  JSONBodyBudget& jsonBodies;
  // The site URLs and their IDs: the operator plug-in queues gathers by them, the diagnostics page
  // shows them.
  URLToGatherIDMap& siteMap;
  // The download cache and the download manager: the download plug-ins answer from the cache and
  // hand what it lacks to the manager, the DownloadRequest plug-in through its hand-over lists,
  // which hold what the requests bring.
  DownloadCache& downloadCache;
  ServiceDownloadManager& downloadManager;
  DownloadHandOver& downloadHandOver;
  // The sites' gather states: the masthead plug-in serves the action site's mirrored masthead, the
  // gather mirror the committed sites and queues gathers there.
  GatherState& gatherState;
  // The mailboxes: "mailbox-request" answers child relays from it, the gather mirror serves the
  // mailbox sites.
  MailboxState& mailboxState;
  // The action-site masthead: the gather URL, the deployment, and the choice of the client
  // certificate files (current or legacy).
  ActionSiteMasthead& masthead;
  // The run's revocation store: an authenticating server checks client certificates against it.
  RevocationStore& revocations;
  // The room on the volume that the uploads and the recorded download requests promise, one count
  // with every other writer's.
  VolumeRoom& volumeRoom;
  // Who a connection's verified client certificate names.
  ClientCertificateIdentity& certificates;
  // The upload manager: the parent switch pauses it, the post-file plug-in hands it the complete
  // files, the diagnostics page shows its settings; none when the relay started without a parent
  // URL.
  UploadManager* uploadManager = nullptr;
  // The settings and directories of file uploads.
  PostFileOptionsManager& postFileOptions;
  // The usage of the report forwarding buffer directory: the post-results plug-in refuses reports
  // by it, and the diagnostics page shows it.
  BufferDirectoryUsage& uploadTracking;
  // The fast results that the post-results plug-in queues and the fast forwarder sends up; the
  // diagnostics page shows and empties them.
  QueryResultQueue& results;
  // The report forwarding, its forwarders running: the post-results plug-in stores reports where
  // it says, holds them from its report forwarder, wakes it, and refuses the relay's own agent
  // while its posts fail.
  ReportForwarding& reportForwarding;
  // The diagnostics page's password, login tokens and sessions.
  DiagnosticsSessionStore& diagnosticsSessions;
  // The diagnostics operator, who may run the plug-ins' operator commands.
  OperatorRequestCheck& operators;
  // The fast questions of the parent's news: "retrieve-query-content" answers from them, the
  // diagnostics page shows and empties them.
  QueryStore& queries;
  LogFileStatusUpdater& logFile;
  RelayHTTPRequester& parentRequester;
  // Where the relay listens, which the server start fills once its sockets are open, so that the
  // parent requester knows the relay itself; none in runs whose requester asks none.
  ListeningEndpoints* ownEndpoints = nullptr;
  // The console run's lines, where the server start says where it listens and why it cannot;
  // none outside the console run.
  ConsoleLines* console = nullptr;
  // Told once the server is built; none in the relay's own runs.
  RelayRunObserver* observer = nullptr;
  // Who owns a loopback peer, for the server and the plug-ins that know the relay's own agent or a
  // loopback parent by it; none in the relay's own runs (the kernel's answer).
  PeerAccountLookup* peerAccounts = nullptr;
};

#pragma once
#include <memory>

#include "Relay/ActionSiteReportCertificate.h"
#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/RelayHealthCheck.h"
#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Fetch/RelayDownloader.h"
#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"
#include "Relay/GatherService/GatherMirror/GatherLoop.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersionQuery.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/RelaySiteClean.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/ReportUpload/Uploads/UploadManagerLog.h"
#include "Relay/VerifiedCertificateIdentity.h"
#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/DownloadPingHandler.h"
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// The groups of components that RelayRun makes, one builder each, in the order it makes them. A
// group's constructor makes its components in order; its members go in the reverse order, and
// RelayRun holds the groups as locals, so the whole run is taken down in the reverse order of its
// making, also when a step raises. Each group borrows the groups made before it, which outlive it,
// and those whose loops or requests end at the relay's stop the run's stop event.
// Threads: built and destroyed on the service thread.

// Registration: its settings for the run, the proxy set-up, the one-time migration of a legacy
// text list, the registration list, whose commits take their room from the volume's (`room`, the
// run's one count, made before every group).
struct RegistrationGroup {
  explicit RegistrationGroup(VolumeRoom& room);
  const ClientRegisterSettings settings{};
  std::unique_ptr<RelayRegistrationList> list;
};

// The character-set names the run resolved at start, then the gather, download and report
// settings, and the one retry schedule of the roads that post to the parent on their own (the
// report forwarders and the upload manager, ForwarderBackOff.h), read from the report settings
// once; what a gather cut short by the last run's end left unpublished is removed before any
// gather starts; then the site-ID map in the gather inbox. The room on the volume that every
// writer of outside bytes promises (the registrations, the downloads, the gathers and the inbox's
// unpacks, the mailbox files, the uploads, the health check's unpacks), one count for all, lent by
// the run.
struct GatherOptionsGroup {
  GatherOptionsGroup(const CharacterSetNames& names, VolumeRoom& room);
  const CharacterSetNames characterSets;
  GatherOptionsManager options;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  const ForwarderBackOff forwarderBackOff;
  VolumeRoom& volumeRoom;
  std::unique_ptr<URLToGatherIDMap> siteMap;
};

// Where the relay's server listens (where the settings say it is to listen, then, once it does,
// where the server start found it listening), then the parent requester, which
// refuses the parent URLs that name the relay itself, throttled by the download settings and
// presenting the client certificate the masthead chooses; the revocation store loaded; the
// action-site masthead read and verified (without an accepted one the run ends here) and the hash
// algorithms it allows; the body size limit that sizes what goes up the tree (mailbox requests and
// the answers bounded by them, report batches, the fast results queue): the setting, read at each
// use.
struct ParentGroup {
  ParentGroup(GatherOptionsGroup& gather, const HTTPServerConfiguration& configuration,
              const Event& stop);
  // The run's revocation store, loaded from its file: every masthead, signed site list and client
  // certificate is judged against it, the CRLs they carry join it, the gather state saves it after
  // each gather and the run once more at its end.
  RevocationStore revocations;
  // The mastheads read and accepted (over the revocation store), which the gathers' masthead
  // lookups read too; the action site's is registered there.
  MastheadRegistry mastheads;
  MastheadState masthead;
  ListeningEndpoints ownEndpoints;
  std::unique_ptr<RelayHTTPRequester> requester;
  const ConfiguredBodySizeLimit bodyLimit;
};

// The incoming notification queue, then the outgoing one, asking the masthead's gather URL for
// mailbox messages; the site versions that child relays report, sent up by the task
// "UpdateAndSendRelayStatus".
struct NotificationGroup {
  NotificationGroup(RegistrationGroup& registration, ParentGroup& parent);
  IncomingNotificationQueue incoming;
  std::unique_ptr<OutgoingNotificationQueue> outgoing;
  MutexGuarded<RelayStatusMap> relayStatus;
};

// The downloads: the state store made or upgraded; the cache's index from "DownloadCache.db",
// committed once more as it goes; the hand-over lists; the upstream requester that asks the parent
// for what children want and the downloader that fetches what the manager starts; the download
// plug-ins on the gather inbox; the importer of older state; the manager; the parent's pings.
struct DownloadGroup {
  DownloadGroup(GatherOptionsGroup& gather, ParentGroup& parent, NotificationGroup& notifications,
                const Event& stop);
  std::unique_ptr<DownloadCache> cache;
  DownloadHandOver handOver;
  std::unique_ptr<RelayUpstreamDownloadRequester> upstream;
  std::unique_ptr<RelayDownloader> downloader;
  std::unique_ptr<DownloadPluginManager> plugins;
  std::unique_ptr<FileBasedDownloadStateImporter> importer;
  std::unique_ptr<ServiceDownloadManager> manager;
  std::unique_ptr<DownloadPingHandler> pings;
};

// The sites and the mailboxes: the locks of the mirror root's folders; the gather state on the
// inbox's "GatherState.xml", asking the parent for site versions; the mailbox database in the web
// root's "mailbox" folder (its schema checked now) and the mailbox state over it, which queues
// every current registration for the first gather and sizes its exchanges by the parent group's
// body size limit; the health check of the mirrored sites, the
// mailbox folder and the gather state; the site clean on the gather state.
struct SiteGroup {
  SiteGroup(RegistrationGroup& registration, GatherOptionsGroup& gather, ParentGroup& parent,
            NotificationGroup& notifications);
  ParentSiteVersionQuery parentVersions;
  MirrorDirectoryLock mirrorLocks;
  std::unique_ptr<GatherState> gatherState;
  std::unique_ptr<RelayMailboxDatabase> mailboxDatabase;
  std::unique_ptr<MailboxState> mailboxState;
  std::unique_ptr<RelayHealthCheck> healthCheck;
  std::unique_ptr<RelaySiteClean> siteClean;
};

// The upload manager, unless its ParentURL is empty: made paused, backing off on the report
// forwarders' schedule, given the parent and the requester, then resumed.
struct UploadGroup {
  UploadGroup(GatherOptionsGroup& gather, ParentGroup& parent);
  RelayUploadManagerLog log;
  std::unique_ptr<UploadManager> manager;
};

// The task scheduler and the tasks of the components above, registered in order (with
// "EnableAtStartup" the health check runs on this thread now); not started.
struct TaskGroup {
  TaskGroup(RegistrationGroup& registration, GatherOptionsGroup& gather, ParentGroup& parent,
            NotificationGroup& notifications, DownloadGroup& downloads, SiteGroup& sites);
  // The fast questions of the parent's news, for the run; its removal task is the scheduler's.
  QueryStore queries;
  TaskScheduler scheduler;
};

// The gather loop ("GatherMain", GatherLoop.h): it launches the site gathers queued in the gather
// state, installs the inbox's archives under the volume's room and the mastheads' lookup, runs the
// download plug-ins' steps and the download manager's rounds, and tests the parent's connectivity.
// It runs from its making until the stop event or the group's end, which joins it; the run ends it
// before the download manager stops.
struct GatherLoopGroup {
  GatherLoopGroup(GatherOptionsGroup& gather, ParentGroup& parent, DownloadGroup& downloads,
                  SiteGroup& sites, const Event& stop);
  GatherLoop loop;
};

// Report intake and the diagnostics page: the post-file options with the clean-up of abandoned
// partial uploads, the usage record of the report forwarding buffer directory, the queue of fast
// results within the parent group's body size limit, the diagnostics page's login state (the
// password, the tokens its login forms hand out, the sessions).
struct IntakeGroup {
  IntakeGroup(TaskGroup& tasks, ParentGroup& parent);
  PostFileOptionsManager postFileOptions;
  BufferDirectoryUsage uploadTracking;
  QueryResultQueue results;
  DiagnosticsSessionStore diagnosticsSessions;
};

// Report forwarding (ReportForwarding.h): the post-results configuration, its directories made and
// the temporary one emptied, what the report forwarder of a stopped run recorded finished; then
// the report forwarder ("PostResultsFwd") and the fast results forwarder ("FastResultsFwd"), which
// post the report buffer and the intake group's fast results queue to the parent through the parent
// requester in batches within the parent group's body size limit, each on a thread of its own,
// from the group's making until its end, which stops them through an event of their own and joins
// them (a post under way ends through the requester at the relay's stop); the batches the parent
// refused that the report forwarder sets aside take the volume's room. The post-results plug-in
// borrows it: the run makes it before the server starts, so that nothing is stored before the
// records are finished, and ends it once the server has ended, before the gather loop does.
struct ReportForwardingGroup {
  ReportForwardingGroup(GatherOptionsGroup& gather, ParentGroup& parent, IntakeGroup& intake);
  // The action-site masthead's report certificate over the run's revocation store, which the
  // forwarders encrypt their batches for.
  ActionSiteReportCertificate certificate;
  ReportForwarding forwarding;
};

/*
 * Builds the relay's long-lived components in groups, each constructor taking the groups it
 * depends on. Registration and gather options come first, then the parent connection,
 * notifications, downloads and sites, and after them the scheduled tasks, the gather loop and the
 * report intake and forwarding. Groups hand each other references and raw pointers to what they
 * own, so an earlier group must outlive the later ones. The constructors also do start-up work,
 * such as migrating, loading and scheduling, so the order of statements matters as much as the
 * order of groups.
 */
#include "Relay/RelayRunGroups.h"

#include "Relay/ClientRegister/MigrateRegistrationTextList.h"
#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Relay/LowFrequencyTasks.h"
#include "Relay/Notification/Incoming/IncomingNotificationTask.h"
#include "Relay/ReportUpload/Uploads/FailedUploadCleanup.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/HTTP/ProxySetup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

// The proxy set-up and the migration of the text list come before the list is made, so the list
// starts on a registration database that the migration has already dealt with.
RegistrationGroup::RegistrationGroup(VolumeRoom& room) {
  SetUpProxyAtStartup();
  MigrateRegistrationTextList(ClientRegisterSettings());
  list = std::make_unique<RelayRegistrationList>(
      settings.RegistrationDatabaseLocation(), settings.ClientRegistrationExpirationPeriod(), room);
}

namespace {

// The retry schedule from the report settings, read once (their display form: no keys, no names).
ForwarderBackOff ReportForwarderBackOff(ReportSettings& settings) {
  PostResultsConfiguration reports(settings, ReportCertificateSource::None(),
                                   PostResultsConfiguration::Use::kDisplay);
  return ForwarderBackOffOf(reports);
}

}  // namespace

// forwarderBackOff is computed from reportSettings, so reportSettings must be declared before it
// in the class: members are initialized in the order of declaration, not in the order written
// here.
GatherOptionsGroup::GatherOptionsGroup(const CharacterSetNames& names, VolumeRoom& room)
    : characterSets(names),
      forwarderBackOff(ReportForwarderBackOff(reportSettings)),
      volumeRoom(room) {
  // Leftover gather work is removed while no gather loop exists yet that could be using the
  // folder.
  RemoveGatherWorkLeftovers(options.GetGatherWorkFolder());
  siteMap = std::make_unique<URLToGatherIDMap>(options.GetInboxFolder(), options);
}

namespace {

// Where the server is to listen, before it does: the port on each address the list names (pieces
// that are no address are left to the server's start, which says so), or on every address. So a
// parent URL that names the relay is no parent from the first request on.
std::vector<ListeningEndpoint> PlannedEndpoints(const HTTPServerConfiguration& configuration) {
  const auto port = static_cast<std::uint16_t>(configuration.PortNumber);
  std::vector<ListeningEndpoint> endpoints;
  const std::string list = configuration.BindAddressList.Text().StdString();
  for (std::size_t start = 0; start <= list.size();) {
    // Without a further ';' find returns npos, which min turns into the list's size. Otherwise end
    // + 1 would wrap to 0 and the loop would start over.
    const std::size_t end = std::min(list.find(';', start), list.size());
    const std::string text = list.substr(start, end - start);
    const UText<UTF8> piece = TrimWhitespace(UText<UTF8>(text));
    const IPAddress address = IPAddress::Parse(piece);
    if (!piece.IsEmpty() && address.IsValid()) {
      endpoints.push_back({address, port});
    }
    start = end + 1;
  }
  // The wildcard "::" is added only when the list holds nothing but blanks and separators. A list
  // made up solely of invalid pieces gives no endpoints at all.
  if (list.find_first_not_of(" \t;") == std::string::npos) {
    endpoints.push_back({IPAddress::Parse(UText<UTF8>("::")), port});
  }
  return endpoints;
}

}  // namespace

// mastheads is built on revocations and masthead on mastheads, so the class must declare them in
// that order.
ParentGroup::ParentGroup(GatherOptionsGroup& gather, const HTTPServerConfiguration& configuration,
                         const Event& stop)
    : mastheads(revocations), masthead(mastheads, gather.characterSets) {
  // The endpoints are set before the requester receives their address, so it can recognize the
  // relay's own addresses from its first request.
  ownEndpoints.Set(PlannedEndpoints(configuration));
  GatherOptionsManager& options = gather.options;
  requester = std::make_unique<RelayHTTPRequester>(gather.downloadSettings, masthead, stop,
                                                   CurrentClock(), &ownEndpoints);
  // The revocations are loaded before the masthead, because the masthead's checks are built on
  // that store. The hash algorithms are set after the load and logged last.
  LoadRevocationStore(options.GetRevocationListPath(), revocations);
  masthead.Load();
  masthead.SetAllowedHashAlgorithms();
  masthead.LogHashAlgorithms();
}

// Dereferences the registration list and the parent requester, so both groups must be fully built.
NotificationGroup::NotificationGroup(RegistrationGroup& registration, ParentGroup& parent)
    : outgoing(std::make_unique<OutgoingNotificationQueue>(
          *registration.list, registration.settings, *parent.requester, parent.masthead)) {}

DownloadGroup::DownloadGroup(GatherOptionsGroup& gather, ParentGroup& parent,
                             NotificationGroup& notifications, const Event& stop) {
  DownloadSettings& options = gather.downloadSettings;
  const FileLocation inbox = gather.options.GetInboxFolder();
  // The download state database is prepared before the cache and the other download components are
  // created.
  InitializeDownloadStateDatabase(options.GetDownloadsFolder(),
                                  options.GetDownloadStateDatabasePath());
  cache = std::make_unique<DownloadCache>(
      options.GetDownloadCacheFolder(), options.GetDownloadCacheDatabasePath(),
      options.GetCacheLimitBytes(), options.GetCacheEvictionMinimumAge());
  upstream = std::make_unique<RelayUpstreamDownloadRequester>(handOver, *parent.requester);
  downloader = std::make_unique<RelayDownloader>(options, handOver, options, stop,
                                                 *parent.requester, gather.volumeRoom);
  plugins = std::make_unique<DownloadPluginManager>(options, inbox, handOver);
  importer = std::make_unique<FileBasedDownloadStateImporter>(options, *cache, inbox, stop);
  // The manager comes after its collaborators because it is given references to all five: the
  // hand-over, the upstream requester, the downloader, the plug-ins and the importer. The ping
  // handler in turn needs the manager.
  manager = std::make_unique<ServiceDownloadManager>(
      options, *cache, *notifications.outgoing, stop, false, gather.characterSets,
      DownloadCollaborators{handOver, *upstream, *downloader, *plugins, *importer});
  pings = std::make_unique<DownloadPingHandler>(options, *cache, *manager);
}

SiteGroup::SiteGroup(RegistrationGroup& registration, GatherOptionsGroup& gather,
                     ParentGroup& parent, NotificationGroup& notifications)
    : parentVersions(*parent.requester) {
  GatherOptionsManager& options = gather.options;
  // The gather state comes first, since the health check and the site clean below both refer to
  // it.
  gatherState = std::make_unique<GatherState>(options.GetInboxFolder(), options, *gather.siteMap,
                                              *notifications.outgoing, parentVersions, mirrorLocks,
                                              parent.revocations);
  const FileLocation mailboxFolder = options.GetWWWRootFolder().Child(FileName("mailbox"));
  // The database and the mailbox state share one folder, and the state refers to the database, so
  // the database is made first.
  mailboxDatabase = std::make_unique<RelayMailboxDatabase>(mailboxFolder, gather.volumeRoom);
  mailboxState = std::make_unique<MailboxState>(mailboxFolder, *mailboxDatabase, *registration.list,
                                                *notifications.outgoing, *parent.requester,
                                                gather.volumeRoom, parent.bodyLimit);
  healthCheck = std::make_unique<RelayHealthCheck>(options, *gather.siteMap, *gatherState,
                                                   *mailboxState, gather.volumeRoom);
  siteClean = std::make_unique<RelaySiteClean>(*gatherState);
}

UploadGroup::UploadGroup(GatherOptionsGroup& gather, ParentGroup& parent) {
  // Without the configuration the manager stays null, so users of this group have to test the
  // pointer.
  if (!UploadManagerConfigured("VYDRelay")) {
    return;
  }
  manager = std::make_unique<UploadManager>("VYDRelay", log, true, gather.forwarderBackOff);
  // The parent host and the requester are set before the resume is requested, so that resumed
  // uploads find both in place.
  manager->SetParentRelayHost(
      ConfigurationString(kClientSettings, "VYDRelay", "UploadManager", "ParentRelayHost", "")
          .Value());
  manager->SetRequester(*parent.requester);
  manager->RequestResume(30);
}

TaskGroup::TaskGroup(RegistrationGroup& registration, GatherOptionsGroup& gather,
                     ParentGroup& parent, NotificationGroup& notifications,
                     DownloadGroup& downloads, SiteGroup& sites) {
  registration.list->StartPeriodicTasks(scheduler);
  // News that arrives in the incoming queue is passed to these receivers: the gather state, the
  // download pings, the mailbox state and the queries. They are dereferenced here, so the download
  // and site groups must be complete.
  StartIncomingNotificationTask(
      scheduler, notifications.incoming, *notifications.outgoing,
      RelayNewsReceivers{*sites.gatherState, *downloads.pings, *sites.mailboxState, queries});
  ScheduleUpdateAndSendRelayStatus(scheduler, notifications.relayStatus, *parent.requester,
                                   *registration.list, *gather.siteMap, *sites.gatherState);
  // The outgoing queue gets its place on the scheduler only here, although other components have
  // held references to it since they were made.
  notifications.outgoing->Start(scheduler);
  sites.mailboxState->RegisterTasks(scheduler);
  parent.requester->ScheduleConnectionCleanup(scheduler);
  downloads.cache->RegisterTasks(scheduler);
  // With "EnableAtStartup" the check runs here, on this thread, before the server starts.
  sites.healthCheck->Schedule(scheduler);
  ScheduleRemovalTask(scheduler, queries);
  // The site clean, then the low-frequency tasks (on the download manager's obsolete cut-off) come
  // last, once the components they work on are made.
  ScheduleSiteClean(scheduler, *sites.siteClean);
  ScheduleLowFrequencyTasks(scheduler, *downloads.manager);
}

// The plug-in manager is passed as a raw pointer and stays owned by the download group, which must
// therefore outlive the loop.
GatherLoopGroup::GatherLoopGroup(GatherOptionsGroup& gather, ParentGroup& parent,
                                 DownloadGroup& downloads, SiteGroup& sites, const Event& stop)
    : loop(gather.options, stop, *gather.siteMap, *sites.gatherState, *downloads.manager,
           *parent.requester, parent.mastheads, gather.volumeRoom, downloads.plugins.get()) {}

// Takes the task group because its clean-up job joins the scheduler there, together with the
// post-file options of this group.
IntakeGroup::IntakeGroup(TaskGroup& tasks, ParentGroup& parent) : results(parent.bodyLimit) {
  RegisterFailedUploadCleanup(tasks.scheduler, postFileOptions);
}

// forwarding refers to certificate, so certificate must be declared first. It also works on the
// intake group's results and upload tracking, the same objects that intake fills, and uses the
// back-off computed once in the gather options group.
ReportForwardingGroup::ReportForwardingGroup(GatherOptionsGroup& gather, ParentGroup& parent,
                                             IntakeGroup& intake)
    : certificate(parent.revocations),
      forwarding(gather.reportSettings, certificate, *parent.requester, intake.results,
                 parent.bodyLimit, gather.forwarderBackOff, gather.volumeRoom,
                 intake.uploadTracking) {}

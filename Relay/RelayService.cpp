#include "Relay/RelayService.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/MigrateRegistrationTextList.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Diagnostics/RelayHealthCheck.h"
#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"
#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Fetch/RelayDownloader.h"
#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/ReportUpload/ReportSettings.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/ReportUpload/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/FailedUploadCleanup.h"
#include "Relay/ReportUpload/PostFileOptionsManager.h"
#include "Relay/ReportUpload/UploadManager.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/Incoming/IncomingNotificationTask.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/RelayComponentFunctions.h"
#include "Relay/LowFrequencyTasks.h"
#include "Relay/PasswordSettings.h"
#include "Relay/RelaySiteClean.h"
#include "Relay/RelayHTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Relay/StartRelayHTTPServer.h"
#include "Relay/StateRootLock.h"
#include "Relay/StopEvent.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/ProxySetup.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/ClientSettingsLogFilter.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdaterLogWriter.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Logging/OutputDebugStringLogWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/FipsModeSetting.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Service/CrashReports.h"
#include "Shared/Portable/Vantreel/Service/OutOfMemoryHandler.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Service/SystemService.h"
#include "Shared/Portable/Vantreel/Settings/ClientEncodingSetting.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatformScope.h"

namespace {

#if defined(__x86_64__)
constexpr char kBuildArchitecture[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kBuildArchitecture[] = "aarch64";
#else
constexpr char kBuildArchitecture[] = "unknown";
#endif

std::atomic<SQLiteThreadSafetyProbe> sqliteProbe{nullptr};
std::atomic<RegistrationListHook> registrationListHook{nullptr};
std::atomic<GatherStateHook> gatherStateHook{nullptr};
// The socket layer's start: 24 retries (25 attempts), 5000 ms apart unless a test sets another.
constexpr std::int32_t kSocketStartRetries = 24;
std::atomic<std::int32_t> socketStartInterval{5000};
// Set when the run callback starts, so that the process entry can tell a run that ended by itself.
std::atomic<bool> runStarted{false};

bool IsSQLiteThreadSafe() {
  const SQLiteThreadSafetyProbe probe = sqliteProbe.load();
  return probe != nullptr ? probe() : SQLite::IsThreadSafe();
}

std::uint32_t ReadServerNumber(UText<UTF8> variable, std::int32_t defaultValue) {
  std::int32_t value = defaultValue;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", variable, value);
  return static_cast<std::uint32_t>(value);
}

void LogCritical(UText<UTF8> line) { LogLine(kCriticalChannel, line); }

// A line on stderr, where a console run or the service manager's journal shows it.
void PrintRunFailure(UText<UTF8> line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.Length()), line.begin());
  std::fflush(stderr);
}

// A line that says why the run ends before it was asked to stop: logged, and printed on stderr.
void ReportRunFailure(UText<UTF8> line) {
  LogCritical(line);
  if (!IsStopRequested()) {
    PrintRunFailure(line);
  }
}

// "Tarvok Relay version {kProductVersion} built for Linux x86_64 running on Linux 6.1.0 x86_64".
void LogVersionBanner() {
  if (!IsLogEnabled(kCriticalChannel)) {
    return;
  }
  const KernelVersionRecord& kernel = KernelVersion();
  LogMessage(kCriticalChannel) << "Tarvok Relay version " << kProductVersion << " built for Linux "
                               << kBuildArchitecture << " running on Linux " << kernel.major << '.'
                               << kernel.minor << '.' << kernel.build << ' '
                               << MachineArchitecture();
}

// The hives are read for the log file's settings before the log runs, so what they hold that
// cannot be read has reached stderr only: it is reported again, into the log.
void ReportRegistryProblems() {
  for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    HiveStoreOf(root).ReportProblems();
  }
}

// The log file's registration with the log manager for the service run: the manager runs and the
// foundation's lines reach it while this lives; at its end the writer is removed (its last lines
// written), the foundation's seam restored and the manager stopped, also when start-up raised.
class ServiceLogging {
 public:
  explicit ServiceLogging(LogWriter& writer) : writer_(writer) {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer_);
    RouteFoundationLogToLogManager(true);
  }
  ~ServiceLogging() {
    try {
      LogManager::Instance().RemoveWriter(writer_);
    } catch (const std::exception&) {
      // A filter that fails now loses the writer's last lines only.
    }
    RouteFoundationLogToLogManager(false);
    LogManager::Instance().Stop();
  }
  ServiceLogging(const ServiceLogging&) = delete;
  ServiceLogging& operator=(const ServiceLogging&) = delete;

 private:
  LogWriter& writer_;
};

// The header size limit in bytes from its setting in KB; a setting whose bytes would not fit 32
// bits is no limit rather than a wrapped, tiny one.
std::uint32_t HeaderSizeLimitBytes(std::uint32_t kilobytes) {
  return kilobytes > (0xFFFFFFFFu >> 10) ? 0xFFFFFFFFu : kilobytes << 10;
}

// The debugger's writers of debug, critical and performance, made and registered once per
// process and kept until it ends.
void AddDebuggerWritersOnce() {
  static std::once_flag added;
  std::call_once(added, [] {
    for (const UText<UTF8> channel : {kDebugChannel, kCriticalChannel, kPerformanceChannel}) {
      LogManager::Instance().AddWriter(*new OutputDebugStringLogWriter(channel));
    }
  });
}

// Step 2: the crypto library in the mode that the FIPS setting, else the action-site masthead,
// asks for, and its two lines. False when a failure of the table ended the run, after its lines.
bool StartCryptography() {
  try {
    InitializeOpenSSL(IsFipsModeRequested(ReadFipsModeSetting(ActionSiteMastheadRequiresFIPS())));
    LogCritical(IsOpenSSLFIPSMode() ? UText<UTF8>("OpenSSL Initialized (FIPS Mode)")
                                    : UText<UTF8>("OpenSSL Initialized (Non-FIPS Mode)"));
    LogCritical(JoinText(
        {"Using OpenSSL crypto library ", LoadedCryptoLibraryName(), " - ", OpenSSLVersionText()},
        ""));
    return true;
  } catch (const VYD_FIPS_mode_set_Failed&) {
    ReportRunFailure(DescribeCurrentException());
    ReportRunFailure("Failed FIPS setup! Exiting.");
  } catch (const FileNotFoundError&) {
    ReportRunFailure(
        JoinText({"Unable to initialize OpenSSL. ", DescribeCurrentException(), ". Exiting."}, ""));
  } catch (const UnknownMastheadLocation&) {
    ReportRunFailure("Unable to determine location of action masthead. Exiting.");
  } catch (const Crypto_wrapper_load_library_Failed&) {
    ReportRunFailure("Missing libVYDcrypto library.");
  } catch (const Crypto_wrapper_load_function_Failed& missing) {
    ReportRunFailure(JoinText(
        {"Missing function '", UText<UTF8>(missing.FunctionName()), "' in libVYDcrypto library."},
        ""));
  }
  return false;
}

// The content files' character set that the action-site masthead names ("x-vyd-pmf-charset"), read
// with its signature ignored: the crypto library has not started when the names are decided.
std::string ActionSiteMastheadCharset() {
  CopiedUString<UTF8> pmfCharset;
  CopiedUString<UTF8> reportCharset;
  ReadMastheadEncodingUnverified(ActionSiteMastheadPath(), pmfCharset, reportCharset);
  return pmfCharset.Text().StdString();
}

}  // namespace

SocketStartForTest SetSocketStartForTest(SocketStartForTest start) {
  SocketStartForTest previous;
  previous.attempt = SetSocketStartAttemptForTest(start.attempt);
  previous.intervalMilliseconds = socketStartInterval.exchange(start.intervalMilliseconds);
  return previous;
}

CryptoLibraryProbe SetCryptoLibraryProbeForTest(CryptoLibraryProbe probe) {
  static std::mutex lock;
  static std::optional<CryptoLibraryProbeForTest> installed;
  static CryptoLibraryProbe current = nullptr;
  const std::lock_guard<std::mutex> hold(lock);
  const CryptoLibraryProbe previous = current;
  installed.reset();
  if (probe != nullptr) {
    installed.emplace(probe);
  }
  current = probe;
  return previous;
}

SQLiteThreadSafetyProbe SetSQLiteThreadSafetyProbeForTest(SQLiteThreadSafetyProbe probe) {
  return sqliteProbe.exchange(probe);
}

RegistrationListHook SetRegistrationListHookForTest(RegistrationListHook hook) {
  return registrationListHook.exchange(hook);
}

GatherStateHook SetGatherStateHookForTest(GatherStateHook hook) {
  return gatherStateHook.exchange(hook);
}

int RunRelayService(int argc, const char* const* argv) {
  InstallOutOfMemoryHandler();
  const SystemService service("VYDRelay", "Tarvok Enterprise VYDRelay", &RelayServiceRun,
                              &RelayServiceStop);
  runStarted.store(false);
  const int status = service.Run(argc, argv);
  // The relay runs until it is asked to stop: a run that ended otherwise failed, and must not
  // exit with the status of a clean stop.
  return runStarted.load() && !IsStopRequested() ? kServiceRunFailedExitStatus : status;
}

void RelayServiceStop() {
  // Every SIGTERM and Ctrl-C calls here; a later one, which may come while the relay shuts down,
  // must not log the request again.
  static std::atomic<bool> asked{false};
  if (asked.exchange(true)) {
    return;
  }
  LogCritical("VYD Relay received stop request");
  RelayStopEvent().Set();
}

void RelayServiceRun(ConsoleLines* console) {
  runStarted.store(true);
  // One relay per state root, before anything is written (its log included): a second one leaves
  // every file of the first as it is and says why on stderr only.
  std::optional<StateRootLock> stateRootLock;
  try {
    stateRootLock.emplace(MachineStateRoot());
  } catch (const StateRootInUse&) {
    PrintRunFailure(DescribeCurrentException());
    return;
  } catch (const StateRootLockFailed&) {
    PrintRunFailure(DescribeCurrentException());
    return;
  }
  // Without its machine settings the relay cannot run, and has no log yet to say why: the hive's
  // first read of this state of the file has put the reason (the file and the cause) on stderr, as
  // the foundation's critical lines go there until the log starts; the run ends as a failed one.
  if (!HiveStoreOf(RegistryRoot::kLocalMachine).IsUsable()) {
    return;
  }
  LogFileStatusUpdater logFile(FileLocation(), 0, 10);
  {
    // The log's own settings, read before the log runs: a bad value among the settings is said on
    // stderr now, and in the log by the second read below.
    const HTTPServerConfiguration logSettings("VYDRelay");
    logFile.SetPath(logSettings.LogFilePath);
    logFile.SetSizeLimit(logSettings.LogFileSizeLimit);
    logFile.SetRotationLimit(logSettings.LogFileRotationLimit);
  }
  LogFileStatusUpdaterLogWriter logWriter(logFile, false,
                                          std::make_unique<ClientSettingsLogFilter>());

  const ServiceLogging logging(logWriter);
  HTTPServerConfiguration configuration("VYDRelay");

  const XMLPlatformScope xmlPlatform;
  if (IsDebuggerPresent()) {
    AddDebuggerWritersOnce();
  }
  LogVersionBanner();
  ReportRegistryProblems();
  // A failing ICU start is reported by its result; the relay goes on without it.
  static_cast<void>(InitializeICU());
  InstallClientEncodingSettingReader();
  PmfEncodingSources::InstallMastheadCharsetReader(&ActionSiteMastheadCharset);
  SetCharacterSetNames(DeterminePmfEncodingName());
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "PMF character set is " << PmfCharacterSetName();
  }
  SetHTTPHeaderSizeLimit(HeaderSizeLimitBytes(ReadServerNumber("HeadersSizeLimit", 800)));

  try {
    RunWithCrashDumpGuard([&] { RelayRun(configuration, logFile, console); });
  } catch (...) {
    // The run sequence's boundary: whatever ends it is logged, then the service shuts down.
    ReportRunFailure(
        ConcatenateText("Error detected during RelayRun() :", DescribeCurrentException()));
  }
}

void RelayRun(HTTPServerConfiguration& configuration, LogFileStatusUpdater& logFile,
              ConsoleLines* console) {
  // The socket layer.
  if (!StartSocketSystem(kSocketStartRetries, socketStartInterval.load(), &IsStopRequested)) {
    ReportRunFailure("Failed Socket setup! Exiting.");
    ReportRunFailure(SocketSystemStatusText().Text());
    return;
  }
  // The crypto library.
  if (!StartCryptography()) {
    return;
  }
  // SQLite.
  if (!IsSQLiteThreadSafe()) {
    ReportRunFailure("SQLite threadsafe is disabled. Exiting.");
    return;
  }
  // Registration: its settings for the run, the proxy set-up, the one-time migration of a
  // legacy text list, the registration list.
  const ClientRegisterSettings registerSettings;
  SetUpProxyAtStartup();
  MigrateRegistrationTextList(ClientRegisterSettings());
  RelayRegistrationList registrationList(registerSettings.RegistrationDatabaseLocation(),
                                         registerSettings.ClientRegistrationExpirationPeriod());
  // The gather, download and report settings, then the site-ID map in the gather inbox.
  GatherOptionsManager gatherOptions;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  // What a gather cut short by the last run's end left unpublished goes before any gather starts.
  RemoveGatherWorkLeftovers(gatherOptions.GetGatherWorkFolder());
  URLToGatherIDMap siteMap(gatherOptions.GetInboxFolder(),
                           [&gatherOptions] { return gatherOptions.GetMaxSiteIDs(); });
  // The parent requester.
  RelayHTTPRequester parentRequester(
      RelayHTTPRequesterFunctions{
          [&downloadSettings] { return downloadSettings.GetThrottleSettings(); },
          [] { return MastheadState::Instance().UseCurrentClientCertificate(); }},
      RelayStopEvent());
  // The revocation store.
  LoadRevocationStore(gatherOptions.GetRevocationListPath(), RevocationStore::Instance());
  // The action-site masthead, read and verified: without an accepted one the run ends here.
  MastheadState& masthead = MastheadState::Instance();
  masthead.Load();
  masthead.SetAllowedHashAlgorithms();
  masthead.LogHashAlgorithms();
  // The incoming notification queue, then the outgoing one, asking the masthead's gather URL
  // for mailbox messages.
  IncomingNotificationQueue incomingQueue;
  OutgoingNotificationQueue notificationQueue(
      registrationList, registerSettings, parentRequester,
      MastheadStateFunctions{[&masthead] { return masthead.GetGatherURL(); }});
  // The site versions that child relays report, sent up by the task "UpdateAndSendRelayStatus".
  MutexGuarded<RelayStatusMap> relayStatus;
  // The download state store: the download folders made and the database's schema checked,
  // made or upgraded once, before any download component opens it.
  InitializeDownloadStateDatabase(downloadSettings.GetDownloadsFolder(),
                                  downloadSettings.GetDownloadStateDatabasePath());
  // The download cache's index, loaded from "DownloadCache.db"; its destructor commits it once
  // more after the scheduler has stopped.
  DownloadCache downloadCache(
      downloadSettings.GetDownloadCacheFolder(), downloadSettings.GetDownloadCacheDatabasePath(),
      downloadSettings.GetCacheLimitBytes(), downloadSettings.GetCacheEvictionMinimumAge());
  // The download manager, after the cache. The plug-in manager and the importer that its rounds
  // and its Stop call are made at step 14, on the manager; its rounds start after that.
  DownloadPluginManager* downloadPlugins = nullptr;
  FileBasedDownloadStateImporter* stateImporter = nullptr;
  ServiceDownloadManager downloadManager(
      downloadSettings, downloadCache, notificationQueue, RelayStopEvent(), false,
      ServiceDownloadManagerFunctions{
          [&downloadPlugins](UText<UTF8> url) { return downloadPlugins->HasPluginFor(url); },
          [&downloadPlugins](const DownloadRequestTarget& target, const FileLocation& file) {
            downloadPlugins->AddToBatch(target, file);
          },
          [&downloadPlugins] { downloadPlugins->StartBatch(); },
          [&downloadPlugins] { downloadPlugins->StopAll(); },
          [&stateImporter] { stateImporter->ImportFileBasedDownloadState(); }});
  // The gather state, on the inbox's "GatherState.xml", asking the parent for site versions
  // through the step-7 requester.
  GatherState gatherState(
      gatherOptions.GetInboxFolder(), gatherOptions, siteMap, notificationQueue,
      GatherStateFunctions{[&parentRequester](UText<UTF8> siteURL, bool useCRC) {
        return GetExpectedVersionOfParent(siteURL, useCRC, parentRequester);
      }});
  // The mailbox database in the folder "mailbox" of the web root, which it makes; its schema
  // check runs now.
  const FileLocation mailboxFolder = gatherOptions.GetWWWRootFolder().Child(FileName("mailbox"));
  RelayMailboxDatabase mailboxDatabase(mailboxFolder);
  // The mailbox state over it, which queues every current registration for the first gather.
  MailboxState mailboxState(mailboxFolder, mailboxDatabase, registrationList, notificationQueue,
                            parentRequester);
  // The operations of other components that the plug-ins and the processing of the parent's news
  // call, each bound to its owner once that exists.
  RelayComponentFunctions components;
  components.GetExpectedSiteVersions = [&gatherState] {
    return gatherState.GetExpectedSiteVersions();
  };
  components.NewActionSiteVersion = [&gatherState](std::uint32_t version, bool isCRC) {
    return gatherState.NewActionSiteVersion(version, isCRC);
  };
  components.NewSiteVersionByURLHash = [&gatherState](std::uint32_t version, std::uint32_t urlHash,
                                                      bool isCRC) {
    return gatherState.NewSiteVersionByURLHash(version, urlHash, isCRC);
  };
  components.HandleMailboxNotification =
      [&mailboxState](const std::vector<MailboxVersionItem>& versions) {
        mailboxState.HandleMailboxNotification(versions);
      };
  components.HandleActionDownloadPing = [&downloadSettings, &downloadCache,
                                         &downloadManager](std::uint32_t actionID) {
    return HandleActionDownloadPing(actionID, downloadSettings, downloadCache, downloadManager);
  };
  components.HandleDynamicDownloadPing = [&downloadSettings, &downloadCache,
                                          &downloadManager](std::uint32_t digestCRC) {
    return HandleDynamicDownloadPing(digestCRC, downloadSettings, downloadCache, downloadManager);
  };
  components.QueryStoreAdd = [](const FastQuery& query) { return QueryStore::Instance().Add(query); };
  components.CertificateComputerID =
      [](AcceptedSocket& connection) -> std::optional<std::uint64_t> {
    if (connection.ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
      return std::nullopt;
    }
    return RelayHTTPServer::CertificateComputerID(connection);
  };
  components.MailboxVersion = [&mailboxState](std::uint64_t computerID) {
    return mailboxState.MailboxVersion(computerID);
  };
  components.GetGatherURL = [&masthead] { return masthead.GetGatherURL(); };
  components.SerialNumber = [&masthead] { return masthead.SerialNumber(); };
  components.GetSummary = [&masthead] {
    return MastheadSummaryFields{masthead.GetSummary().minimumRelayLevel};
  };
  // The downloads: the upstream requester asks the parent for what children want, the
  // downloader fetches what the manager starts.
  RelayUpstreamDownloadRequester upstreamRequester(downloadManager, parentRequester);
  RelayDownloader downloader(downloadSettings, downloadManager, downloadSettings, RelayStopEvent(),
                             parentRequester);
  // The download plug-ins on the gather inbox, and the importer of older download state with
  // its own connection to the download state.
  DownloadPluginManager pluginManager(downloadSettings, gatherOptions.GetInboxFolder(),
                                      downloadManager);
  downloadPlugins = &pluginManager;
  FileBasedDownloadStateImporter importer(downloadSettings, downloadCache,
                                          gatherOptions.GetInboxFolder(), RelayStopEvent());
  stateImporter = &importer;
  // The health check of the mirrored sites, the mailbox folder and the gather state, which
  // hands damaged mailbox files to the mailbox state's recovery. Then the site clean on the
  // gather state.
  RelayHealthCheck healthCheck;
  healthCheck.Init(gatherOptions, RelayStopEvent(), siteMap, gatherState, mailboxState);
  RelaySiteClean siteClean(
      [&gatherState](std::uint32_t days) { gatherState.CleanStaleSites(days); });
  // The download manager starts with its upstream requester and downloader.
  downloadManager.AttachUpstreamRequester(upstreamRequester);
  downloadManager.AttachDownloader(downloader);
  downloadManager.Start();
  // The transfers and upstream requests use the downloader and the upstream requester: a failure
  // that leaves the run from here on stops and joins them before those two go (the normal way out
  // stops the manager in step 25).
  struct StopDownloadsOnFailure {
    ServiceDownloadManager& manager;
    int uncaught = std::uncaught_exceptions();
    ~StopDownloadsOnFailure() {
      if (std::uncaught_exceptions() > uncaught) {
        try {
          manager.Stop();
        } catch (...) {
          // The run is failing already; its own failure is the one reported.
        }
      }
    }
  } stopDownloadsOnFailure{downloadManager};
  // The server's storage path.
  GetServerStoragePath();
  // Crash reports.
  std::int32_t writeMiniDumps = 0;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "WriteMiniDumps",
                          writeMiniDumps);
  if (writeMiniDumps == 0) {
    DisableMiniDumps();
  }
  // Stored passwords.
  ProtectPasswordSettings();
  // The upload manager, unless its ParentURL is empty: made paused, given the parent and the
  // requester, then resumed.
  RelayUploadManagerLog uploadManagerLog;
  std::unique_ptr<UploadManager> uploadManager;
  if (UploadManagerConfigured("VYDRelay")) {
    uploadManager = std::make_unique<UploadManager>("VYDRelay", uploadManagerLog, true);
    uploadManager->SetParentRelayHost(
        ConfigurationString(kClientSettings, "VYDRelay", "UploadManager", "ParentRelayHost", "")
            .Value());
    uploadManager->SetRequester(parentRequester);
    uploadManager->RequestResume(30);
    components.uploadManager = uploadManager.get();
    components.SetParentRelayHost = [manager = uploadManager.get()](UText<UTF8> host) {
      manager->SetParentRelayHost(host);
    };
  }
  // The task scheduler and its tasks.
  TaskScheduler scheduler;
  registrationList.StartPeriodicTasks(scheduler);
  StartIncomingNotificationTask(scheduler, incomingQueue, notificationQueue, components);
  ScheduleUpdateAndSendRelayStatus(scheduler, relayStatus, parentRequester, registrationList,
                                   siteMap, gatherState);
  notificationQueue.Start(scheduler);
  mailboxState.RegisterTasks(scheduler);
  parentRequester.ScheduleConnectionCleanup(scheduler);
  downloadCache.RegisterTasks(scheduler);
  // With "EnableAtStartup" the check runs here, on this thread, before the server starts.
  healthCheck.Schedule(scheduler);
  ScheduleRemovalTask(scheduler);
  // The site clean, then the low-frequency tasks (LowFrequencyTasks.h, on the download manager's
  // obsolete cut-off) come last, once the components they work on are made.
  ScheduleSiteClean(scheduler, siteClean);
  ScheduleLowFrequencyTasks(scheduler, [&downloadManager](Time cutoff) {
    downloadManager.SetObsoleteCutoff(cutoff);
  });
  // The post-file options with the clean-up of abandoned partial uploads, and the usage record
  // of the report forwarding buffer directory.
  PostFileOptionsManager postFileOptions;
  RegisterFailedUploadCleanup(scheduler, postFileOptions);
  BufferDirectoryUsage uploadTracking;
  // The diagnostics page's login state: the password (stored protected by step 19), the tokens
  // its login forms hand out and the sessions, for the server's life.
  DiagnosticsSessionStore diagnosticsSessions;
  // The diagnostics operator may run the plug-ins' operator commands.
  components.IsOperatorRequest = [&diagnosticsSessions](const HTTPRequestParameters& request) {
    return diagnosticsSessions.IsOperatorRequest(request);
  };
  // 23.
  scheduler.Start();
  if (const RegistrationListHook hook = registrationListHook.load()) {
    hook(registrationList);
  }
  if (const GatherStateHook hook = gatherStateHook.load()) {
    hook(gatherState);
  }
  // The HTTP server until the stop event is set.
  StartRelayHTTPServer(RelayServerComponents{
      .configuration = configuration,
      .stop = RelayStopEvent(),
      .registrationList = registrationList,
      .gatherOptions = gatherOptions,
      .downloadSettings = downloadSettings,
      .reportSettings = reportSettings,
      .incomingQueue = incomingQueue,
      .notificationQueue = notificationQueue,
      .relayStatus = relayStatus,
      .siteMap = siteMap,
      .downloadCache = downloadCache,
      .downloadManager = downloadManager,
      .gatherState = gatherState,
      .mailboxState = mailboxState,
      .components = components,
      .postFileOptions = postFileOptions,
      .uploadTracking = uploadTracking,
      .diagnosticsSessions = diagnosticsSessions,
      .logFile = logFile,
      .parentRequester = parentRequester,
      .useCurrentClientCertificate = [&masthead] { return masthead.UseCurrentClientCertificate(); },
      .downloadPlugins = &pluginManager,
      .console = console,
  });
  // Shut-down.
  scheduler.Stop();
  // The server and its rounds have ended: the transfers are joined and what ran or waited is left
  // SUSPENDED for the next start.
  downloadManager.Stop();
  uploadManager.reset();
  SaveRevocationStore(gatherOptions.GetRevocationListPath(), RevocationStore::Instance());
  LogCritical("VYD Relay shutting down");
}

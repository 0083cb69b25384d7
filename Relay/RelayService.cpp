#include "Relay/RelayService.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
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
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/FailedUploadCleanup.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/Incoming/IncomingNotificationTask.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/LowFrequencyTasks.h"
#include "Relay/PasswordSettings.h"
#include "Relay/RelayRunGroups.h"
#include "Relay/RelayRunObserver.h"
#include "Relay/RelayStartProbes.h"
#include "Relay/RelayStateRootCheck.h"
#include "Relay/StartFailureAdvice.h"
#include "Relay/StartRelayHTTPServer.h"
#include "Relay/StateRootLock.h"
#include "Relay/RelayStopRequest.h"
#include "Relay/VerifiedCertificateIdentity.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListCharacterSet.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/ClientSettingsLogFilter.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdaterLogWriter.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Logging/OutputDebugStringLogWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/FipsModeSetting.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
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

// The socket layer's start: 24 retries (25 attempts), 5000 ms apart.
constexpr std::int32_t kSocketStartRetries = 24;
constexpr std::int32_t kSocketStartIntervalMilliseconds = 5000;
// Set when the run callback starts, so that the process entry can tell a run that ended by itself.
std::atomic<bool> runStarted{false};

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
void ReportRunFailure(UText<UTF8> line, const RelayStopRequest& stop) {
  LogCritical(line);
  if (!stop.IsRequested()) {
    PrintRunFailure(line);
  }
}

// A failure that ends the run, in the catch block that handles it: its line, then what to do about
// it (StartFailureAdvice) when there is advice, each logged and printed on stderr.
void ReportStartFailure(UText<UTF8> line, const RelayStopRequest& stop) {
  ReportRunFailure(line, stop);
  if (const std::optional<std::string> advice = StartFailureAdvice()) {
    ReportRunFailure(*advice, stop);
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
bool StartCryptography(RelayStartProbes& probes, const RelayStopRequest& stop) {
  const auto report = [&stop](UText<UTF8> line) { ReportRunFailure(line, stop); };
  try {
    probes.StartCryptoLibrary(
        IsFipsModeRequested(ReadFipsModeSetting(ActionSiteMastheadRequiresFIPS())));
    LogCritical(IsOpenSSLFIPSMode() ? UText<UTF8>("OpenSSL Initialized (FIPS Mode)")
                                    : UText<UTF8>("OpenSSL Initialized (Non-FIPS Mode)"));
    LogCritical(JoinText(
        {"Using OpenSSL crypto library ", LoadedCryptoLibraryName(), " - ", OpenSSLVersionText()},
        ""));
    return true;
  } catch (const VYD_FIPS_mode_set_Failed&) {
    report(DescribeCurrentException());
    report("Failed FIPS setup! Exiting.");
  } catch (const FileNotFoundError&) {
    report(
        JoinText({"Unable to initialize OpenSSL. ", DescribeCurrentException(), ". Exiting."}, ""));
  } catch (const UnknownMastheadLocation&) {
    report("Unable to determine location of action masthead. Exiting.");
    report(ClientStoragePathAdvice());
  } catch (const Crypto_wrapper_load_library_Failed&) {
    report("Missing libVYDcrypto library.");
  } catch (const Crypto_wrapper_load_function_Failed& missing) {
    report(JoinText(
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

// The platform the run needs, each failing check ending the run with its lines: the socket layer,
// the crypto library, SQLite's thread safety.
bool StartPlatform(RelayStartProbes& probes, const RelayStopRequest& stop) {
  if (!probes.StartSockets(kSocketStartRetries, kSocketStartIntervalMilliseconds,
                           [&stop] { return stop.IsRequested(); })) {
    ReportRunFailure("Failed Socket setup! Exiting.", stop);
    ReportRunFailure(probes.SocketStatusText().Text(), stop);
    return false;
  }
  if (!StartCryptography(probes, stop)) {
    return false;
  }
  if (!probes.IsSQLiteThreadSafe()) {
    ReportRunFailure("SQLite threadsafe is disabled. Exiting.", stop);
    return false;
  }
  return true;
}

// Stops the download manager when the run leaves by an exception, as the normal shut-down does:
// its transfers and upstream requests are joined and what ran or waited is left SUSPENDED.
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
};

// The log file that the server settings name, with their size and rotation limits. The settings
// are read before the log runs: a bad value among them is said on stderr now, and in the log by
// the run's second read.
LogFileStatusUpdater LogFileOfServerSettings() {
  const HTTPServerConfiguration logSettings("VYDRelay");
  return LogFileStatusUpdater(logSettings.LogFilePath, logSettings.LogFileSizeLimit,
                              logSettings.LogFileRotationLimit);
}

// The server's storage path, the crash-report setting, the re-protection of stored passwords.
void ApplyServiceSettings() {
  GetServerStoragePath();
  std::int32_t writeMiniDumps = 0;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "WriteMiniDumps",
                          writeMiniDumps);
  if (writeMiniDumps == 0) {
    DisableMiniDumps();
  }
  ProtectPasswordSettings();
}

}  // namespace

int RunRelayService(int argc, const char* const* argv, RelayStartProbes& probes) {
  InstallOutOfMemoryHandler();
  const RelayStateRootCheck stateRoot;
  RelayStopRequest stop;
  const SystemService service(
      "VYDRelay", "Tarvok Enterprise VYDRelay",
      [&probes, &stop](ConsoleLines* console) { RelayServiceRun(probes, stop, console); },
      [&stop] { stop.Request(); }, &stateRoot);
  runStarted.store(false);
  const int status = service.Run(argc, argv);
  // The relay runs until it is asked to stop: a run that ended otherwise failed, and must not
  // exit with the status of a clean stop.
  return runStarted.load() && !stop.IsRequested() ? kServiceRunFailedExitStatus : status;
}

void RelayServiceRun(RelayStartProbes& probes, RelayStopRequest& stop, ConsoleLines* console,
                     RelayRunObserver* observer) {
  runStarted.store(true);
  // One relay per state root, before anything is written (its log included): a second one leaves
  // every file of the first as it is and says why on stderr only.
  std::optional<StateRootLock> stateRootLock;
  try {
    stateRootLock.emplace(MachineStateRoot());
  } catch (const StateRootMissing&) {
    PrintRunFailure(DescribeCurrentException());
    return;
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
  LogFileStatusUpdater logFile = LogFileOfServerSettings();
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
  const CharacterSetNames characterSets = CharacterSetNames::Resolve(DeterminePmfEncodingName());
  // File lists are read by free functions throughout the gather: their one start-up value.
  InstallFileListCharacterSet(characterSets.PmfName());
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "PMF character set is " << characterSets.PmfName();
  }
  SetHTTPHeaderSizeLimit(HeaderSizeLimitBytes(ReadServerNumber("HeadersSizeLimit", 800)));

  try {
    RunWithCrashDumpGuard(
        [&] { RelayRun(probes, stop, configuration, logFile, characterSets, console, observer); });
  } catch (...) {
    // The run sequence's boundary: whatever ends it is logged, then the service shuts down.
    ReportStartFailure(
        ConcatenateText("Error detected during RelayRun() :", DescribeCurrentException()).Text(),
        stop);
  }
}

void RelayRun(RelayStartProbes& probes, RelayStopRequest& stop,
              HTTPServerConfiguration& configuration, LogFileStatusUpdater& logFile,
              const CharacterSetNames& characterSets, ConsoleLines* console,
              RelayRunObserver* observer) {
  if (!StartPlatform(probes, stop)) {
    return;
  }
  // The room on the volume, one count for every writer that takes it, the registrations first.
  VolumeRoom volumeRoom;
  RegistrationGroup registration(volumeRoom);
  GatherOptionsGroup gather(characterSets, volumeRoom);
  ParentGroup parent(gather, configuration, stop.StopEvent());
  NotificationGroup notifications(registration, parent);
  DownloadGroup downloads(gather, parent, notifications, stop.StopEvent());
  SiteGroup sites(registration, gather, parent, notifications);
  // The download manager starts with its upstream requester and downloader. The transfers and
  // upstream requests use them: a failure that leaves the run from here on stops and joins them
  // (the normal way out stops the manager at the shut-down).
  downloads.manager->Start();
  const StopDownloadsOnFailure stopDownloadsOnFailure{*downloads.manager};
  ApplyServiceSettings();
  UploadGroup upload(gather, parent);
  TaskGroup tasks(registration, gather, parent, notifications, downloads, sites);
  IntakeGroup intake(tasks, parent);
  VerifiedCertificateIdentity certificates;
  JSONBodyBudget jsonBodies(JSONBodyBudget::kRelayCapacityBytes, JSONBodyBudget::kRelayWait);
  tasks.scheduler.Start();
  if (observer != nullptr) {
    observer->SchedulerStarted(*registration.list, *sites.gatherState, parent.revocations);
  }
  {
    // The gather loop runs while the server does; it has ended before the download manager stops.
    const GatherLoopGroup gatherLoop(gather, parent, downloads, sites, stop.StopEvent());
    // The report forwarders run while the server does; they have ended before the gather loop
    // ends.
    ReportForwardingGroup reportForwarding(gather, parent, intake);
    const RelayServerComponents serverComponents{
        .configuration = configuration,
        .stop = stop.StopEvent(),
        .registrationList = *registration.list,
        .gatherOptions = gather.options,
        .downloadSettings = gather.downloadSettings,
        .reportSettings = gather.reportSettings,
        .characterSets = gather.characterSets,
        .incomingQueue = notifications.incoming,
        .notificationQueue = *notifications.outgoing,
        .relayStatus = notifications.relayStatus,
        .jsonBodies = jsonBodies,
        .siteMap = *gather.siteMap,
        .downloadCache = *downloads.cache,
        .downloadManager = *downloads.manager,
        .downloadHandOver = downloads.handOver,
        .gatherState = *sites.gatherState,
        .mailboxState = *sites.mailboxState,
        .masthead = parent.masthead,
        .revocations = parent.revocations,
        .volumeRoom = gather.volumeRoom,
        .certificates = certificates,
        .uploadManager = upload.manager.get(),
        .postFileOptions = intake.postFileOptions,
        .uploadTracking = intake.uploadTracking,
        .results = intake.results,
        .reportForwarding = reportForwarding.forwarding,
        .diagnosticsSessions = intake.diagnosticsSessions,
        .operators = intake.diagnosticsSessions,
        .queries = tasks.queries,
        .logFile = logFile,
        .parentRequester = *parent.requester,
        .ownEndpoints = &parent.ownEndpoints,
        .console = console,
        .observer = observer,
    };
    // The HTTP server until the stop event is set. An authenticating relay without its
    // credentials serves nothing: the run shuts down as after a stop, its reason said as a
    // start failure's is.
    try {
      StartRelayHTTPServer(serverComponents);
    } catch (const AuthenticatingWithoutCredentials&) {
      ReportStartFailure(DescribeCurrentException().Text(), stop);
    }
  }
  // Shut-down.
  tasks.scheduler.Stop();
  // The server and its rounds have ended: the transfers are joined and what ran or waited is left
  // SUSPENDED for the next start.
  downloads.manager->Stop();
  upload.manager.reset();
  SaveRevocationStore(gather.options.GetRevocationListPath(), parent.revocations);
  LogCritical("VYD Relay shutting down");
}

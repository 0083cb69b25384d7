#pragma once
#include "Relay/StartRelayHTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"

class CharacterSetNames;
class ConsoleLines;
class RelayRunObserver;
class RelayStartProbes;
class RelayStopRequest;

// The relay's service: its entry, run and stop callbacks, and the run sequence. The run callback
// first takes the state root's lock (StateRootLock.h; held by another relay, the run ends with
// "Another VYDRelay runs on this state root (pid {pid})." on stderr, no file touched; a root that
// does not exist ends it with "The state root {root} does not exist: ..." there), reads the
// server settings (HTTPServerConfiguration "VYDRelay"), then prepares logging (the
// rotating log file from their LogFilePath, by default "logfile.txt" under the state root,
// LogFileSizeLimit and LogFileRotationLimit; the debugger's writers under a debugger), reads the
// server settings again (so that the log, too, names a bad value among them), the XML
// reader, the version banner, ICU, the content-file character set and the HTTP header size
// limit, then runs RelayRun inside the crash guard; whatever escapes
// it is logged as "Error detected during RelayRun() :" with its text, and, for a failure an
// administrator mends (StartFailureAdvice.h: the masthead, the trust anchors, a storage path), one
// sentence that names the file and says how. A line that ends the run before a stop request (those,
// or the SQLite check's) goes to stderr as well. Threads: the
// run callback and RelayRun run on the service's thread; the stop callback on the stop-signal
// thread.

// The process entry's work: the out-of-memory handler, then the service wrapper "VYDRelay",
// "Tarvok Enterprise VYDRelay" with the two callbacks on a stop request of its own (the run
// callback's and RelayStopRequest::Request) and the relay's state-root check
// (RelayStateRootCheck.h, which an installation reports), given the command line; the run callback
// starts the platform through `probes` (the relay's: SystemStartProbes), which outlive the call.
// The answer is the exit status: the action's (CNTService.h: 0 for an action done, 2 for one not
// done, 1 for a run that was asked to stop), or kServiceRunFailedExitStatus when the run callback
// ran and ended without a stop request, such as a start-up that failed.
int RunRelayService(int argc, const char* const* argv, RelayStartProbes& probes);

// The run callback; resolves the content-file character set once (CharacterSetNames.h) and hands
// it to RelayRun; `probes` start the platform (RelayRun's first steps); `stop` ends the run and
// everything in it; `console` is the console run's (null otherwise) and lives as long as the run;
// `observer`, when given, watches the run (RelayRunObserver.h).
void RelayServiceRun(RelayStartProbes& probes, RelayStopRequest& stop,
                     ConsoleLines* console = nullptr, RelayRunObserver* observer = nullptr);

// The start-up and shut-down sequence of the relay's components, as far as they exist: one builder
// per group of components (RelayRunGroups.h). Each group is a local, made at its step, so that the
// language takes them down in the reverse order, also when a step raises. Steps 1 to 3 go through
// the start probes (RelayStartProbes.h). Steps:
// 1. The socket layer: 24 retries 5000 ms apart, given up once a stop is asked for; failing, it
//    logs "Failed Socket setup! Exiting." and the layer's status text, and returns.
// 2. The crypto library, in FIPS mode when "_VYDClient_Cryptography_FipsMode" says "required" or,
//    without that setting, the action-site masthead asks for it; logs "OpenSSL Initialized
//    (FIPS Mode)" or "(Non-FIPS Mode)" and "Using OpenSSL crypto library {name} - {version}". Its
//    failures end the run with their lines: a failed FIPS switch its text and "Failed FIPS setup!
//    Exiting."; a missing file "Unable to initialize OpenSSL. {text}. Exiting."; no client
//    storage path "Unable to determine location of action masthead. Exiting." and where to set the
//    path (ClientStoragePathAdvice); a missing library
//    (FIPS asked for on a machine without the FIPS provider) "Missing libVYDcrypto library."; a
//    missing entry point "Missing function '{name}' in libVYDcrypto library.".
// 3. SQLite must be thread-safe ("SQLite threadsafe is disabled. Exiting.").
// 4. The proxy set-up (ProxySetup.h) and the registration list (its database prepared and a
//    legacy text list migrated first).
// 5. The gather options (GatherOptionsManager.h), beside the character-set names the run is given,
//    which the masthead, the download manager and the plug-ins convert content text with;
//    6. the site-ID map (URLToGatherIDMap.h) in the gather inbox "Mirror Server/inbox" under the
//    server storage path (whose absence raises).
// 7. The parent requester (RelayHTTPRequester), throttled by the gather options.
// 8. The revocation store, loaded from "Mirror Server/RevocationList/RevocationList.pem".
// 9. The action-site masthead (MastheadState), read and verified: without an accepted one the run
//    ends here.
// 10. The outgoing notification queue (OutgoingNotificationQueue.h) over the registration list,
//    the registration settings and the parent requester; the gather URL of mailbox messages is
//    the action-site masthead's (MastheadState::GetGatherURL).
// 11. The download state (InitializeDownloadStateDatabase.h): the options' downloads folder and
//    "Mirror Server/config/DownloadState.db", its schema made or upgraded and interrupted downloads
//    made NEW; a newer schema ends the run.
//    Then the download cache (DownloadCache.h) on "DownloadCache.db" and the cache folder, its
//    tasks registered at step 21 and its index committed once more as it is destroyed; the upstream
//    requester, the downloader, the download plug-ins and the importer of older state, each given
//    the manager's hand-over lists (DownloadHandOver.h); then the download manager over them.
// 12. The gather state (GatherState.h) on the inbox's "GatherState.xml", the options, the site map
//    and the outgoing queue; the parent's site-version question is GetExpectedVersionOfParent
//    (ParentSiteVersion.h) over the parent requester. It answers the expected site versions and
//    takes the parent's news of new site versions.
// 13. The mailbox database (RelayMailboxDatabase.h) in the web root's "mailbox" folder, its
//    schema checked, upgraded or made again; the mailbox state (MailboxState.h) over it, the
//    registration list, the outgoing queue and the parent requester, which answers the mailbox
//    versions and takes the mailboxes in the parent's news; its tasks registered at step 21.
// 15. The site clean (RelaySiteClean.h) on the gather state.
// 17-19. The server's storage path, the crash-report setting, the re-protection of stored
//    passwords.
// 21, 23. The task scheduler with the registration list's tasks, the notifiers of the outgoing
//    notification queue, the mailbox tasks, the parent connections' clean-up and "SiteClean",
//    started; then the observer, when there is one, is told (RelayRunObserver::SchedulerStarted).
// 24. The gather loop (GatherLoop.h), then the HTTP server (StartRelayHTTPServer.h) on the
//    relay's port until the stop event is set, given the components above and the console, where
//    it says where it listens; the client certificate files are those the masthead chooses
//    (MastheadState::UseCurrentClientCertificate). The loop is ended and joined once the server
//    has returned.
// 25. Stops the scheduler, saves the revocation store and logs "VYD Relay shutting down"; then the
//    components go in the reverse order of their making (the gather state writes its file, the
//    registration list commits its pending registrations).
// The failure lines of steps 1 to 3 also go to stderr unless a stop was asked for. The server
// settings are the run callback's; the run sequence may change them (the relay's server start
// marks them as a relay's) before the server reads them.
void RelayRun(RelayStartProbes& probes, RelayStopRequest& stop,
              HTTPServerConfiguration& configuration, LogFileStatusUpdater& logFile,
              const CharacterSetNames& characterSets, ConsoleLines* console,
              RelayRunObserver* observer = nullptr);

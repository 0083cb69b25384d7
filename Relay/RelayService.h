#pragma once
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"

class RelayRegistrationList;

// The relay's service: its entry, run and stop callbacks, and the run sequence. The run callback
// prepares logging (the rotating log file from the "HTTPServer" settings LogFilePath, by default
// "logfile.txt" under the state root, LogFileSizeLimit and LogFileRotationLimit; the debugger's
// writers under a debugger), the XML reader, the version banner, ICU, the content-file character
// set and the HTTP header size limit, then runs RelayRun inside the crash guard; whatever escapes
// it is logged as "Error detected during RelayRun() :" with its text. A line that ends the run
// before a stop request (that one, or the SQLite check's) goes to stderr as well. Threads: the
// run callback and RelayRun run on the service's thread; the stop callback on the stop-signal
// thread.

// The process entry's work: the out-of-memory handler, then the service wrapper "VYDRelay",
// "Tarvok Enterprise VYDRelay" with the two callbacks, given the command line. The answer is the
// exit status: the action's (1 for success), or kServiceRunFailedExitStatus (CNTService.h) when
// the run callback ran and ended without a stop request, such as a start-up that failed.
int RunRelayService(int argc, const char* const* argv);

// The run callback.
void RelayServiceRun();
// The stop callback: logs "VYD Relay received stop request" and sets the stop event; later calls
// do nothing.
void RelayServiceStop();

// The start-up and shut-down sequence of the relay's components, as far as they exist: the SQLite
// check ("SQLite threadsafe is disabled. Exiting."), the registration list (its database prepared
// and a legacy text list migrated first), the server's storage path (its absence raises), the
// relay's crash-report setting, the re-protection of stored passwords, the task scheduler with
// the registration list's tasks; then it waits for the stop event and takes everything down,
// logging "VYD Relay shutting down": the scheduler stops first, then the components go in the
// reverse order of their making (the registration list commits its pending registrations).
void RelayRun(LogFileStatusUpdater& logFile);

// Whether SQLite is thread-safe, as RelayRun asks it; tests answer for it. Null restores the
// library's answer.
using SQLiteThreadSafetyProbe = bool (*)();
SQLiteThreadSafetyProbe SetSQLiteThreadSafetyProbeForTest(SQLiteThreadSafetyProbe probe);

// Called by RelayRun on the service thread once the scheduler runs, with the run's registration
// list, which lives until RelayRun returns. Null calls nothing. Answers the hook installed before.
// Tests only.
using RegistrationListHook = void (*)(RelayRegistrationList& list);
RegistrationListHook SetRegistrationListHookForTest(RegistrationListHook hook);

#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Service/ServiceCommandLine.h"
#include "Shared/Portable/Vantreel/Service/StopSignalWatcher.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class StateRootCheck;

// The states of a service as the service manager sees them.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// The control requests a running service takes.
enum class ServiceControl : std::uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  kPowerEvent = 13,
};

// The status record a service reports.
struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMilliseconds = 0;
};

// The exit status of a service that could not run or whose run failed, and of a command-line action
// that was not done.
inline constexpr int kServiceRunFailedExitStatus = 2;
// The exit status of a command-line action (-i, -u, -s, -e) that was done.
inline constexpr int kActionDoneExitStatus = 0;
// What a service action that needs systemd says when systemctl is not on the PATH.
inline constexpr char kNoSystemctlText[] =
    "systemctl is not on the PATH: systemd does not run this service here";
// What follows the service's name in the line of a stop on SIGHUP.
inline constexpr char kHangUpText[] =
    " received SIGHUP and stops: it takes no reload signal (most settings count as they change, "
    "the rest at its next start)";

// Event types of LogEvent.
enum class ServiceEventType : std::uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

// The generic service: one executable that runs as a systemd service, runs in the console, or
// installs, removes, starts and stops its own systemd unit (SystemdUnit.h) from its command line
// (ServiceCommandLine.h). A subclass gives Run (the service's life) and Stop (asked from another
// thread). Console texts go to standard output in the words of each action below; every action
// answers 1 for success and 0 for failure, and the process exits with kActionDoneExitStatus (0)
// for an action done, a console or service run that came back from its stop included, and
// kServiceRunFailedExitStatus (2) for one that was not, so that scripts, package hooks and the
// service manager can tell them apart; nothing is raised.
//   no switch: service mode under systemd: runs in the foreground; the record's RUNNING sends
//     "READY=1" and STOP_PENDING "STOPPING=1" to $NOTIFY_SOCKET; SIGTERM (and SIGINT, SIGHUP)
//     stop it.
//     A process that no service manager started (IsStartedByServiceManager) does not run: the
//     refusal goes to syslog, one line on stderr names the switches, and the answer is
//     kServiceRunFailedExitStatus.
//   -d, and every action under a debugger: the console run, "Debugging {name}.", Ctrl-C, SIGTERM
//     or SIGHUP print "Stopping {name}." and stop it; the answer is 1.
// SIGHUP stops the service as SIGTERM does, with its line on "critical" (kHangUpText): a service
// that reads its settings as they change takes no reload signal.
//   -p: refused ("The -p switch is not supported: ..."), nothing is done, the exit status is 2.
//   --version: "{name} {product version}", the exit status is 0; nothing else is done.
// The event log is syslog (facility daemon, ident the service name).
// Ownership: one object per process lives for the whole action. Threads: the action runs on the
// calling thread; stop requests arrive on the stop-signal thread; one lock guards the status
// record.
class CNTService {
 public:
  struct Options {
    // Pause between two state queries while a start or stop is pending.
    std::uint32_t pollMilliseconds = 1000;
    // What the service needs in its state root, which Install reports when it is missing; none
    // reports nothing. Must outlive the action.
    const StateRootCheck* stateRoot = nullptr;
    // How long a start or stop waits while its unit stays pending.
    std::uint32_t pendingLimitMilliseconds = 90000;
  };

  CNTService(UText<UTF8> serviceName, UText<UTF8> displayName, Options options);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // The service's life, on the calling thread; returns when it has stopped.
  virtual void Run(int argc, const char* const* argv) = 0;
  // Asks the service to stop; runs on the stop-signal thread.
  virtual void Stop() = 0;
  virtual void Pause() {}
  virtual void Continue() {}
  virtual void Shutdown() { Stop(); }

  // Parses the command line and performs its action; the answer is the exit status:
  // kActionDoneExitStatus for an action that answered 1, kServiceRunFailedExitStatus for one that
  // did not.
  virtual int ProcessCommandLine(int argc, const char* const* argv);
  // Service mode: START_PENDING, Run with SIGTERM as the stop control, then STOPPED; 1. Outside a
  // service manager: the error event and the line on stderr, kServiceRunFailedExitStatus.
  virtual int StartDispatcher(int argc, const char* const* argv);
  // Writes the unit for the account of -l (default root), never replacing one, and, when systemctl
  // exists, reloads the manager and enables the unit: "{name} installed." (1), then the state
  // root's missing items (Options::stateRoot) with how to provide them, then, for an account that
  // does not own the whole root (StateRootItemNotOwnedBy), "The account {account} cannot use the
  // state root {root} ({item} is not its own): give it the root with chown -R {account} {root}";
  // or "Unable to install {name} - {error}" when the executable or state root cannot be named,
  // "CreateService failed - {error}" for an account that does not exist (a decimal user ID is
  // taken as it is), an existing unit, a unit that cannot be written, or a systemctl step that
  // failed ("systemctl enable exited with status 1: {systemctl's reason}"); then the unit is gone
  // again (and the manager reloaded once more when it had loaded it) and the answer is 0.
  virtual int Install();
  // Stops an active service as StopInstalledService (saying nothing of one that is not running),
  // then disables the unit, deletes it and reloads the manager: "{name} removed." or "OpenService
  // failed - {error}" (no unit), "DeleteService failed - {error}" (a failed disable or deletion
  // keeps the unit), "{name} removed, but systemd was not reloaded - {error}" (the unit is gone,
  // but the manager knows it until it reloads), each of those with the answer 0.
  virtual int Uninstall();
  // "Stopping {name}." with a "." per poll while deactivating, then "\n{name} stopped." (1) or
  // "\n{name} failed to stop." (0). A service that is not running has nothing to stop: "{name} is
  // not running ({state})." (1). The wait ends as StartInstalledService's does.
  virtual int StopInstalledService();
  // True in `running` when the unit is active; 1 when it could be asked.
  virtual int IsInstalledServiceRunning(bool& running);
  // "Starting up {name}." with a "." per poll while activating, then "\n{name} started." (1),
  // "\n{name} failed to start." or "\n{name} failed to start: {error}" (0). The wait ends after
  // Options::pendingLimitMilliseconds with "\n{name} is still activating after 90 s: systemctl
  // status VYDRelay.service says why." and on SIGINT or SIGTERM with "\n{name} is still
  // activating: the wait was interrupted; ..." (0); the unit is left as systemd has it.
  // A state systemd does not answer is "ControlService failed - {error}" (0), for the stop too.
  virtual int StartInstalledService();
  // The console run; the flag is unused (always 0).
  virtual int RunInConsole(int argc, const char* const* argv, int flag);
  // The event source needs no registration with syslog: these do nothing.
  virtual void AddEventLogSource(UText<UTF8> messageFilePath, std::uint32_t supportedTypes);
  virtual void RemoveEventLogSource();
  // One syslog record of the type's priority; the id is kept for the form (-1 chooses by type).
  virtual void LogEvent(UText<UTF8> text, ServiceEventType type, std::int32_t id = -1);

  // Updates the record and tells the service manager (nothing in console mode, where the answer
  // is true at once): controls 0 while starting, else stop and shutdown; exit code 1066 and the
  // service-specific code when the code is not 0; checkpoint 0 when running or stopped, else the
  // next count. A failing report is logged as "SetServiceStatus() failed" and answers false.
  bool ReportStatus(ServiceState state, std::uint32_t waitHintMilliseconds, std::uint32_t code);
  // Handles one control request; the answer is 0, or 120 for a request not implemented.
  std::uint32_t ControlHandler(ServiceControl control);
  // A copy of the status record, taken under its lock.
  ServiceStatus Status() const;

  bool IsConsoleMode() const noexcept { return consoleMode_; }
  UText<UTF8> ServiceName() const noexcept { return serviceName_; }
  UText<UTF8> DisplayName() const noexcept { return displayName_; }

 protected:
  void SetConsoleMode(bool consoleMode) noexcept { consoleMode_ = consoleMode; }

 private:
  // Prints the text with each "%s" replaced in turn by the arguments, then flushes.
  void Print(UText<UTF8> format, UText<UTF8> first = UText<UTF8>(),
             UText<UTF8> second = UText<UTF8>()) const;
  // The systemctl that controls the installed unit; the empty location, after printing why, when
  // the unit or systemctl is missing.
  FileLocation OpenInstalledService() const;
  // The unit's state from "systemctl is-active" ("active", "activating", "inactive", ...) in
  // `state`; why it could not be asked, as SystemctlStep says it, when systemctl gave no state.
  std::optional<CopiedUString<UTF8>> QueryState(const FileLocation& systemctl,
                                                CopiedUString<UTF8>& state) const;
  enum class WaitEnd { kChanged, kInterrupted, kTimedOut, kFailed };
  // Polls the state while it is `pending`, printing "." each time, until it changes (kChanged, the
  // new state in `state`); SIGINT or SIGTERM, Options::pendingLimitMilliseconds or a failed query
  // end it earlier with their line printed. The signals are taken by a watcher of its own.
  WaitEnd WaitWhile(const FileLocation& systemctl, UText<UTF8> pending,
                    CopiedUString<UTF8>& state) const;
  // StopInstalledService on the installed unit; `sayNotRunning` prints its line for a unit that is
  // not running.
  int StopUnit(const FileLocation& systemctl, bool sayNotRunning) const;
  // Runs systemctl with the arguments: none when it exited with 0, else why it failed ("systemctl
  // enable exited with status 1", then ": " and the reason it wrote to its standard error, or the
  // error text of a systemctl that did not start).
  std::optional<CopiedUString<UTF8>> SystemctlStep(
      const FileLocation& systemctl, std::initializer_list<UText<UTF8>> arguments) const;
  // Prints the missing items of the state root after an installation, with how to provide them.
  void PrintMissingStateRootItems(UText<UTF8> stateRoot) const;
  // Handler of the stop-signal thread.
  void OnStopSignal(int signal);
  // For SIGHUP, says on "critical" that the service stops on it: "{name}" kHangUpText.
  void SayHangUp(int signal);

  CopiedUString<UTF8> serviceName_;
  CopiedUString<UTF8> displayName_;
  Options options_;
  ServiceCommandLine commandLine_;
  bool consoleMode_ = false;
  std::uint32_t lastError_ = 0;

  mutable std::mutex statusLock_;
  // Guarded by statusLock_.
  ServiceStatus status_;
  std::uint32_t checkPointCounter_ = 0;

  StopSignalWatcher stopSignals_;
};

/*
 * Turns one command line into one action: a run of the service under systemd or in the console, or
 * the installation, removal, start or stop of its systemd unit. The unit actions drive systemctl
 * through SystemctlStep for commands and QueryState for states; both hand a failure back as text,
 * so each caller prints it behind its own prefix. Actions answer 1 on success, and
 * ProcessCommandLine turns any other answer into the failing exit status. In service mode the
 * calling thread sits in the subclass's Run while a stop signal reaches ControlHandler on the
 * watcher's thread, so the status record and its checkpoint counter are shared under statusLock_.
 */
#include "Shared/Portable/Vantreel/Service/CNTService.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/CurrentDirectory.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"
#include "Shared/Portable/Vantreel/Service/ServiceNotification.h"
#include "Shared/Portable/Vantreel/Service/StateRootCheck.h"
#include "Shared/Portable/Vantreel/Service/Systemctl.h"
#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

// The Windows service-control accept bits for stop (0x01), shutdown (0x04) and power events (0x40)
// together; the pause-and-continue bit, 0x02, is not set.
constexpr std::uint32_t kAcceptStopShutdownPowerEvent = 0x45;
// The Windows code that sends the reader on to the service-specific exit code, which is why
// ReportStatus sets the two together.
constexpr std::uint32_t kServiceSpecificError = 1066;
constexpr std::uint32_t kCallNotImplemented = 120;

// The state root as an absolute path.
CopiedUString<UTF8> AbsoluteStateRoot() {
  // The path goes into the unit, which systemd reads later and from elsewhere, so a relative root
  // is tied here to the directory the install command runs in.
  const FileLocation root = MachineStateRoot();
  if (TextStartsWith(root.Text(), "/")) {
    return CopiedUString<UTF8>(root.Text());
  }
  return CopiedUString<UTF8>(FileLocation(CurrentDirectory(), root.Text()).Text());
}

// Writes the bytes into the existing empty file and syncs them.
void WriteNewFile(const FileLocation& location, UText<UTF8> bytes) {
  WindowsPlatform::FileWritingPath path;
  // Install has already created the file exclusively, so it is only opened here. A FileIOError
  // from any of these steps makes Install delete the unit again.
  path.OpenExisting(location);
  FileWriter(path, 0).Write(bytes);
  path.Flush();
  path.Close();
}

// "activating" counts as running, so a stop also reaches a unit that is still starting.
// "deactivating" is in neither this set nor the one of IsStoppedState: it is the state StopUnit
// waits through.
bool IsRunningState(UText<UTF8> state) {
  return TextEquals(state, "active") || TextEquals(state, "activating") ||
         TextEquals(state, "reloading");
}

// "failed" counts as stopped because the unit no longer runs, however its process ended; StopUnit
// reports it as a successful stop.
bool IsStoppedState(UText<UTF8> state) {
  return TextEquals(state, "inactive") || TextEquals(state, "failed");
}

// "systemctl enable exited with status 1", then ": " and systemctl's own reason when it gave one.
CopiedUString<UTF8> FailedStepText(UText<UTF8> command, const SystemctlResult& result) {
  CopiedUString<UTF8> text = FormatText("systemctl {command} exited with status {status}", command,
                                        FormatDecimal<Int32>(result.exitStatus));
  if (!result.reason.IsEmpty()) {
    text = JoinText({text, result.reason}, ": ");
  }
  return text;
}

// "90 s", or "250 ms" for a bound that is no whole number of seconds.
std::string DurationText(std::uint32_t milliseconds) {
  // 90000 gives "90 s"; 1500 leaves a remainder of 500 and stays "1500 ms".
  return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                  : std::to_string(milliseconds) + " ms";
}

}  // namespace

// An empty display name falls back to the service name, so the console texts have a name to show.
CNTService::CNTService(UText<UTF8> serviceName, UText<UTF8> displayName, Options options)
    : serviceName_(serviceName),
      displayName_(displayName.IsEmpty() ? serviceName : displayName),
      options_(options) {}

CNTService::~CNTService() = default;

// Substitutes by hand instead of calling printf, so a "%" inside an argument stays plain text and
// inserted text is not scanned again: "%s %s" with "A%s" and "B" prints "A%s B". Other "%"
// sequences, and a third "%s", are printed as they stand.
void CNTService::Print(UText<UTF8> format, UText<UTF8> first, UText<UTF8> second) const {
  std::string text;
  const UText<UTF8> arguments[2] = {first, second};
  std::size_t next = 0;
  for (const char* c = format.begin(); c != format.end(); ++c) {
    if (*c == '%' && c + 1 != format.end() && c[1] == 's' && next < 2) {
      text.append(arguments[next].begin(), arguments[next].end());
      ++next;
      // Steps onto the "s"; the loop's own increment then moves past it.
      ++c;
    } else {
      text.push_back(*c);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // WaitWhile prints single dots without a newline; without the flush, buffering could hold them
  // back until the wait is over.
  std::fflush(stdout);
}

// The parsed line stays in commandLine_ because Install reads the account from it later. The
// version request is answered before the debugger check, so it works under a debugger too.
int CNTService::ProcessCommandLine(int argc, const char* const* argv) {
  commandLine_ = ParseServiceCommandLine(argc, argv);
  if (commandLine_.action == ServiceAction::kVersion) {
    Print("%s %s\n", displayName_, kProductVersion);
    return kActionDoneExitStatus;
  }
  int done = 0;
  // A debugger overrides the requested action: -i under a debugger runs the service in the console
  // and installs nothing.
  if (commandLine_.action == ServiceAction::kRunInConsole || IsDebuggerPresent()) {
    // Must be set before Run starts, because ReportStatus checks it to leave the service manager
    // alone.
    consoleMode_ = true;
    done = RunInConsole(argc, argv, 0);
    return done == 1 ? kActionDoneExitStatus : kServiceRunFailedExitStatus;
  }
  // Refused ahead of the switch, so that neither a unit action nor a service run begins with it.
  if (commandLine_.passwordGiven) {
    Print("The -p switch is not supported: a systemd service needs no password.\n");
    return kServiceRunFailedExitStatus;
  }
  switch (commandLine_.action) {
    case ServiceAction::kInstall:
      done = Install();
      break;
    case ServiceAction::kUninstall:
      done = Uninstall();
      break;
    case ServiceAction::kStart:
      done = StartInstalledService();
      break;
    case ServiceAction::kStop:
      done = StopInstalledService();
      break;
    // The console and version actions have returned above and are listed only to keep the switch
    // free of a default label, which lets the compiler warn about an action without a case.
    case ServiceAction::kRunService:
    case ServiceAction::kRunInConsole:
    case ServiceAction::kVersion:
      done = StartDispatcher(argc, argv);
      break;
  }
  // StartDispatcher refuses with 2 while the unit actions fail with 0; comparing with 1 maps both
  // to the failing exit status.
  return done == 1 ? kActionDoneExitStatus : kServiceRunFailedExitStatus;
}

int CNTService::StartDispatcher(int argc, const char* const* argv) {
  if (!IsStartedByServiceManager()) {
    LogEvent(
        "The service process could not connect to the service controller: it was not "
        "started by systemd",
        ServiceEventType::kError);
    const std::string line =
        serviceName_.Text().StdString() +
        " is not running under systemd: -d runs it in the console; -i, -u, -s and -e install, "
        "remove, start and stop the installed service (-l account before -i: run as that "
        "account).\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return kServiceRunFailedExitStatus;
  }
  // Only the record changes here: ReportStatus sends the manager nothing for a pending start. Run
  // has to report kRunning itself for "READY=1" to go out.
  ReportStatus(ServiceState::kStartPending, 3000, 0);
  // Watching begins before Run, so a signal during start-up is already turned into a stop. A
  // subclass's Stop must therefore cope with being called before Run has got far.
  stopSignals_.Start([this](int signal) {
    SayHangUp(signal);
    // Goes through ControlHandler rather than straight to Stop, so that the record shows the
    // pending stop first.
    ControlHandler(ServiceControl::kStop);
  });
  Run(argc, argv);
  ReportStatus(ServiceState::kStopped, 3000, 0);
  stopSignals_.Stop();
  return 1;
}

// Leaves the status record alone, and its signal handler calls Stop directly. It does not set
// console mode itself: a caller other than ProcessCommandLine has to do that first through
// SetConsoleMode.
int CNTService::RunInConsole(int argc, const char* const* argv, int /*flag*/) {
  Print("Debugging %s.\n", displayName_);
  stopSignals_.Start([this](int signal) { OnStopSignal(signal); });
  Run(argc, argv);
  stopSignals_.Stop();
  return 1;
}

void CNTService::OnStopSignal(int signal) {
  Print("Stopping %s.\n", displayName_);
  SayHangUp(signal);
  Stop();
}

void CNTService::SayHangUp(int signal) {
  // Only SIGHUP gets a line, since it is often expected to mean a reload; the channel is asked
  // first so that no text is built for a disabled one.
  if (signal == SIGHUP && FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, JoinText({displayName_, kHangUpText}, ""));
  }
}

// Works in two phases. Everything that can be checked without touching the disk comes first and
// simply returns 0; once the unit file exists, each later failure that answers 0 also removes it.
int CNTService::Install() {
  CopiedUString<UTF8> executable;
  CopiedUString<UTF8> stateRoot;
  try {
    executable = ExecutablePath();
    stateRoot = AbsoluteStateRoot();
  } catch (const Windows::Error& error) {
    Print("Unable to install %s - %s\n", displayName_, WindowsErrorText(error.Code()));
    return 0;
  }
  const UText<UTF8> user =
      commandLine_.account.IsEmpty() ? UText<UTF8>("root") : UText<UTF8>(commandLine_.account);
  // These three values are written into the unit text, so they are checked before any file is
  // created.
  if (!IsValidSystemdValue(executable) || !IsValidSystemdValue(stateRoot) ||
      !IsValidSystemdValue(user)) {
    Print("CreateService failed - %s\n", WindowsErrorText(EINVAL));
    return 0;
  }
  // systemd would take the unit and fail every start of it.
  if (!IsKnownAccount(user)) {
    Print("CreateService failed - %s\n", JoinText({"the account ", user, " does not exist"}, ""));
    return 0;
  }
  const FileLocation unit = SystemdUnitLocation();
  try {
    // Creating the file also claims its path. An existing unit fails here, outside the block below
    // that removes the file on error, so a unit this call did not create is never deleted.
    CreateNewFileChecked(unit);
  } catch (const FileIOError& error) {
    Print("CreateService failed - %s\n", WindowsErrorText(error.Code()));
    return 0;
  }
  try {
    WriteNewFile(unit, SystemdUnitText(displayName_, executable, stateRoot, user));
  } catch (const FileIOError& error) {
    RemoveQuietly(unit, QuietRemoval::kRetried);
    Print("CreateService failed - %s\n", WindowsErrorText(error.Code()));
    return 0;
  }
  const FileLocation systemctl = FindSystemctl();
  // Without systemctl the written unit alone counts as an installation, and nothing is reloaded or
  // enabled.
  if (!systemctl.IsEmpty()) {
    std::optional<CopiedUString<UTF8>> failure = SystemctlStep(systemctl, {"daemon-reload"});
    // Remembers which step failed. When the reload worked and enabling did not, the manager
    // already knows the unit and needs another reload after the file is removed; when the first
    // reload failed, no second one is tried.
    const bool reloaded = !failure.has_value();
    if (reloaded) {
      failure = SystemctlStep(systemctl, {"enable", kSystemdUnitName});
    }
    if (failure.has_value()) {
      // An installation is the unit with the manager knowing it, or nothing: a unit left behind
      // would refuse the next try as existing.
      RemoveQuietly(unit, QuietRemoval::kRetried);
      if (reloaded) {
        // The result is dropped so that the message below still names the step that caused the
        // failure.
        static_cast<void>(SystemctlStep(systemctl, {"daemon-reload"}));
      }
      Print("CreateService failed - %s\n", *failure);
      return 0;
    }
  }
  Print("%s installed.\n", displayName_);
  // 7 combines the three ServiceEventType values, 1, 2 and 4. The call does nothing here but is
  // virtual, so a subclass can register a source.
  AddEventLogSource(executable, 7);
  LogEvent("Service installed", ServiceEventType::kInformation);
  // Missing items and the ownership advice are only printed; the installation still answers 1.
  PrintMissingStateRootItems(stateRoot);
  // The unit stands; the account it runs as must own the root before the first start can use it.
  if (const std::optional<std::string> advice = StateRootOwnershipAdvice(user, stateRoot)) {
    Print("%s\n", UText<UTF8>(*advice));
  }
  return 1;
}

void CNTService::PrintMissingStateRootItems(UText<UTF8> stateRoot) const {
  if (options_.stateRoot == nullptr) {
    return;
  }
  const std::vector<CopiedUString<UTF8>> missing = options_.stateRoot->MissingItems();
  if (missing.empty()) {
    return;
  }
  Print("The state root %s is not ready for the service yet; before it starts, give it:\n",
        stateRoot);
  for (const CopiedUString<UTF8>& item : missing) {
    Print("- %s\n", item);
  }
  Print("%s\n", options_.stateRoot->HowToProvide());
}

// The order matters: the unit is disabled while its file still exists, because systemctl reads the
// file to find the links to remove, and the reload comes after the deletion so that the manager
// drops the unit. Without systemctl only the file is deleted.
int CNTService::Uninstall() {
  const FileLocation unit = SystemdUnitLocation();
  if (!unit.Exists()) {
    Print("OpenService failed - %s\n", WindowsErrorText(ENOENT));
    return 0;
  }
  const FileLocation systemctl = FindSystemctl();
  if (!systemctl.IsEmpty()) {
    // The answer is ignored on purpose of the flow: a stop that fails or times out prints its
    // line, and the removal goes on.
    StopUnit(systemctl, false);
    if (const std::optional<CopiedUString<UTF8>> failure =
            SystemctlStep(systemctl, {"disable", kSystemdUnitName})) {
      Print("DeleteService failed - %s\n", *failure);
      return 0;
    }
  }
  try {
    DeleteFileItemChecked(unit);
  } catch (const FileIOError& failure) {
    Print("DeleteService failed - %s\n", WindowsErrorText(failure.Code()));
    return 0;
  }
  if (!systemctl.IsEmpty()) {
    if (const std::optional<CopiedUString<UTF8>> failure =
            SystemctlStep(systemctl, {"daemon-reload"})) {
      // The unit is gone, but systemd still knows it until it reloads.
      Print("%s removed, but systemd was not reloaded - %s\n", displayName_, *failure);
      // Done although the answer is 0: the unit file is gone, so another uninstall would end at
      // the missing unit and never get here.
      RemoveEventLogSource();
      return 0;
    }
  }
  Print("%s removed.\n", displayName_);
  RemoveEventLogSource();
  return 1;
}

// The reason is already printed when the empty location comes back, so callers return 0 without a
// message of their own.
FileLocation CNTService::OpenInstalledService() const {
  if (!SystemdUnitLocation().Exists()) {
    Print("OpenService failed - %s\n", WindowsErrorText(ENOENT));
    return FileLocation();
  }
  const FileLocation systemctl = FindSystemctl();
  if (systemctl.IsEmpty()) {
    Print("%s\n", UText<UTF8>(kNoSystemctlText));
  }
  return systemctl;
}

int CNTService::StopInstalledService() {
  const FileLocation systemctl = OpenInstalledService();
  if (systemctl.IsEmpty()) {
    return 0;
  }
  return StopUnit(systemctl, true);
}

int CNTService::StopUnit(const FileLocation& systemctl, bool sayNotRunning) const {
  CopiedUString<UTF8> state;
  if (const std::optional<CopiedUString<UTF8>> failure = QueryState(systemctl, state)) {
    Print("ControlService failed - %s\n", *failure);
    return 0;
  }
  if (!IsRunningState(state)) {
    // Nothing to stop: the stop is done.
    if (sayNotRunning) {
      Print("%s is not running (%s).\n", displayName_, state);
    }
    return 1;
  }
  // With --no-block systemctl returns once the job is queued. Waiting is left to WaitWhile, which
  // can show progress, keep to the time limit and be interrupted.
  if (const std::optional<CopiedUString<UTF8>> failure =
          SystemctlStep(systemctl, {"stop", "--no-block", kSystemdUnitName})) {
    Print("ControlService failed - %s\n", *failure);
    return 0;
  }
  Print("Stopping %s.", displayName_);
  const WaitEnd end = WaitWhile(systemctl, "deactivating", state);
  if (end == WaitEnd::kChanged && IsStoppedState(state)) {
    Print("\n%s stopped.\n", displayName_);
    return 1;
  }
  // The other endings have printed their own line inside WaitWhile, so only a change to an
  // unwanted state is reported here.
  if (end == WaitEnd::kChanged) {
    Print("\n%s failed to stop.\n", displayName_);
  }
  return 0;
}

// Prints nothing, and leaves `running` untouched when it answers 0, so callers must check the
// answer first. Unlike IsRunningState it accepts "active" alone: a unit still activating gives
// false.
int CNTService::IsInstalledServiceRunning(bool& running) {
  const FileLocation systemctl = FindSystemctl();
  if (!SystemdUnitLocation().Exists() || systemctl.IsEmpty()) {
    return 0;
  }
  CopiedUString<UTF8> state;
  if (QueryState(systemctl, state).has_value()) {
    return 0;
  }
  running = TextEquals(state, "active");
  return 1;
}

int CNTService::StartInstalledService() {
  const FileLocation systemctl = OpenInstalledService();
  if (systemctl.IsEmpty()) {
    return 0;
  }
  Print("Starting up %s.", displayName_);
  if (const std::optional<CopiedUString<UTF8>> failure =
          SystemctlStep(systemctl, {"start", "--no-block", kSystemdUnitName})) {
    Print("\n%s failed to start: %s\n", displayName_, *failure);
    return 0;
  }
  CopiedUString<UTF8> state;
  const WaitEnd end = WaitWhile(systemctl, "activating", state);
  // Starting a unit that is already active changes nothing in systemd, so the first query reads
  // "active" and the action succeeds. A unit that leaves "activating" for "failed" or "inactive"
  // is a failed start.
  if (end == WaitEnd::kChanged && TextEquals(state, "active")) {
    Print("\n%s started.\n", displayName_);
    return 1;
  }
  if (end == WaitEnd::kChanged) {
    Print("\n%s failed to start.\n", displayName_);
  }
  return 0;
}

std::optional<CopiedUString<UTF8>> CNTService::QueryState(const FileLocation& systemctl,
                                                          CopiedUString<UTF8>& state) const {
  SystemctlResult result;
  try {
    result = RunSystemctl(
        systemctl, {CopiedUString<UTF8>("is-active"), CopiedUString<UTF8>(kSystemdUnitName)});
  } catch (const Windows::Error& failure) {
    return WindowsErrorText(failure.Code());
  }
  // is-active answers with a state whatever its status (3 for every state but "active"); no
  // state at all is systemd not answering.
  if (result.output.IsEmpty()) {
    return FailedStepText("is-active", result);
  }
  // Callers compare this with whole words such as "active", so it has to be the bare state word
  // without a line end. On the failure paths above, the caller's `state` keeps its old value.
  state = std::move(result.output);
  return std::nullopt;
}

CNTService::WaitEnd CNTService::WaitWhile(const FileLocation& systemctl, UText<UTF8> pending,
                                          CopiedUString<UTF8>& state) const {
  // The process blocks SIGINT and SIGTERM for its stop-signal thread: while the action waits, a
  // watcher of its own takes them, so that Ctrl-C ends the wait.
  Event interrupted;
  // Declared after the event so that it is destroyed first: its callback holds a reference to the
  // event.
  StopSignalWatcher signals;
  signals.Start([&interrupted](int) { interrupted.Set(); });
  // Widened to 64 bits before the multiplication: a limit of 5000000 ms is 5000000000
  // microseconds, more than 32 bits hold. The monotonic clock keeps changes of the system time
  // from stretching or cutting the wait.
  const std::int64_t deadline =
      CurrentClock().DeadlineAfter(std::int64_t{options_.pendingLimitMilliseconds} * 1000);
  for (;;) {
    if (const std::optional<CopiedUString<UTF8>> failure = QueryState(systemctl, state)) {
      Print("\nControlService failed - %s\n", *failure);
      return WaitEnd::kFailed;
    }
    if (!TextEquals(state, pending)) {
      return WaitEnd::kChanged;
    }
    // Checked after the query, so the state is read at least once even with a limit of 0. The
    // limit is noticed only at a poll: with 1500 ms and a poll of 1000 ms, queries fall at about
    // 0, 1000 and 2000 ms, and the third ends the wait.
    if (CurrentClock().MonotonicMicroseconds() >= deadline) {
      // Print takes two arguments at most, so the longer line is joined first and passed as one.
      Print("%s", JoinText({"\n", displayName_, " is still ", pending, " after ",
                            DurationText(options_.pendingLimitMilliseconds), ": systemctl status ",
                            kSystemdUnitName, " says why.\n"},
                           ""));
      return WaitEnd::kTimedOut;
    }
    Print(".");
    // Serves as the pause between polls, but one that a signal can cut short.
    if (interrupted.Wait(std::int64_t{options_.pollMilliseconds} * 1000)) {
      Print("%s", JoinText({"\n", displayName_, " is still ", pending,
                            ": the wait was interrupted; systemctl status ", kSystemdUnitName,
                            " says how it goes.\n"},
                           ""));
      return WaitEnd::kInterrupted;
    }
  }
}

std::optional<CopiedUString<UTF8>> CNTService::SystemctlStep(
    const FileLocation& systemctl, std::initializer_list<UText<UTF8>> arguments) const {
  const std::vector<CopiedUString<UTF8>> list(arguments.begin(), arguments.end());
  SystemctlResult result;
  try {
    result = RunSystemctl(systemctl, list);
  } catch (const Windows::Error& failure) {
    return WindowsErrorText(failure.Code());
  }
  if (result.exitStatus == 0) {
    return std::nullopt;
  }
  // Only the command word is named: {"stop", "--no-block", unit} reports "systemctl stop exited
  // with ...". The list must therefore hold at least one argument.
  return FailedStepText(*arguments.begin(), result);
}

void CNTService::AddEventLogSource(UText<UTF8> /*messageFilePath*/,
                                   std::uint32_t /*supportedTypes*/) {}

void CNTService::RemoveEventLogSource() {}

void CNTService::LogEvent(UText<UTF8> text, ServiceEventType type, std::int32_t /*id*/) {
  // Read before anything else, because the calls below may change errno.
  lastError_ = static_cast<std::uint32_t>(errno);
  // syslog keeps the identity's pointer: one copy for the life of the process.
  static const std::string* const identity = new std::string(serviceName_.Text().StdString());
  openlog(identity->c_str(), LOG_PID, LOG_DAEMON);
  const int priority = type == ServiceEventType::kError     ? LOG_ERR
                       : type == ServiceEventType::kWarning ? LOG_WARNING
                                                            : LOG_INFO;
  const std::string message = text.StdString();
  // The fixed "%s" keeps a "%" in the message from being taken as a conversion.
  syslog(LOG_DAEMON | priority, "%s", message.c_str());
}

// The record is updated under the lock, but the manager is notified and a failure logged after its
// release, so a slow notification does not block readers of the status.
bool CNTService::ReportStatus(ServiceState state, std::uint32_t waitHintMilliseconds,
                              std::uint32_t code) {
  if (consoleMode_) {
    return true;
  }
  {
    const std::lock_guard<std::mutex> hold(statusLock_);
    status_.state = state;
    status_.controlsAccepted =
        state == ServiceState::kStartPending ? 0 : kAcceptStopShutdownPowerEvent;
    // A code of 5 is stored as 1066 with 5 as the service-specific code; a code of 0 leaves both
    // at 0.
    status_.win32ExitCode = code != 0 ? kServiceSpecificError : 0;
    status_.serviceSpecificExitCode = code;
    // The counter is not reset between phases: a pending start reports 1, running reports 0, and
    // the pending stop after it reports 2.
    status_.checkPoint = state == ServiceState::kRunning || state == ServiceState::kStopped
                             ? 0
                             : ++checkPointCounter_;
    status_.waitHintMilliseconds = waitHintMilliseconds;
  }
  bool reported = true;
  // Only these two states are sent to the manager; for the others the answer stays true.
  if (state == ServiceState::kRunning) {
    reported = NotifyServiceManager("READY=1");
  } else if (state == ServiceState::kStopPending) {
    reported = NotifyServiceManager("STOPPING=1");
  }
  if (!reported) {
    LogEvent("SetServiceStatus() failed", ServiceEventType::kError);
  }
  return reported;
}

// Stop, pause and continue first mark the pending state in the record and then call the subclass.
// No notification is sent for them here; a subclass that wants "STOPPING=1" sent calls
// ReportStatus with kStopPending.
std::uint32_t CNTService::ControlHandler(ServiceControl control) {
  switch (control) {
    case ServiceControl::kStop: {
      {
        // The inner block releases the lock before Stop runs. Stop may call Status or
        // ReportStatus, which take the same non-recursive mutex and would deadlock; the pause and
        // continue cases close their blocks early for the same reason.
        const std::lock_guard<std::mutex> hold(statusLock_);
        status_.state = ServiceState::kStopPending;
      }
      Stop();
      return 0;
    }
    case ServiceControl::kPause: {
      const std::lock_guard<std::mutex> hold(statusLock_);
      status_.state = ServiceState::kPausePending;
    }
      Pause();
      return 0;
    case ServiceControl::kContinue: {
      const std::lock_guard<std::mutex> hold(statusLock_);
      status_.state = ServiceState::kContinuePending;
    }
      Continue();
      return 0;
    case ServiceControl::kInterrogate:
      // Status returns a copy and has released the lock before ReportStatus takes it. Reporting
      // again has effects: a running service sends "READY=1" once more, and a pending one advances
      // its checkpoint.
      ReportStatus(Status().state, 3000, 0);
      return 0;
    case ServiceControl::kShutdown:
      Shutdown();
      return 0;
    case ServiceControl::kPowerEvent:
      return 0;
  }
  // Reached for a number outside the listed controls, such as 6 cast to ServiceControl.
  return kCallNotImplemented;
}

ServiceStatus CNTService::Status() const {
  const std::lock_guard<std::mutex> hold(statusLock_);
  return status_;
}

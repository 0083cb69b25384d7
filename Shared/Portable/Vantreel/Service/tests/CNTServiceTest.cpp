#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Service/CNTService.h"
#include "Shared/Portable/Vantreel/Service/StateRootCheck.h"
#include "Shared/Portable/Vantreel/Service/SystemService.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/ScriptedSystemctl.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr char kName[] = "Tarvok Enterprise VYDRelay";

struct CNTServiceTest : ::testing::Test {
  ScratchDirectory scratch;
  ScriptedSystemctl systemctl{scratch};
  const ScopedEnvironment noManager{"NOTIFY_SOCKET", std::nullopt};
  const ScopedEnvironment noInvocation{"INVOCATION_ID", std::nullopt};
  Event stopAsked;
  std::atomic<int> runs{0};
  std::function<void(ConsoleLines*)> runBody = [this](ConsoleLines*) { ++runs; };
  // What the service's state root lacks, none unless a test gives it.
  const StateRootCheck* stateRoot = nullptr;
  // No pause between polls; a pending unit is waited for a minute.
  CNTService::Options options{0, nullptr};

  // Runs the command line through the relay's wrapper; answers the exit status and the output.
  int Run(std::vector<const char*> arguments, std::string& output) {
    arguments.insert(arguments.begin(), "VYDRelay");
    SystemService service(
        "VYDRelay", kName, [this](ConsoleLines* console) { runBody(console); },
        [this] { stopAsked.Set(); }, stateRoot);
    CaptureStdout();
    const int status = service.Run(static_cast<int>(arguments.size()), arguments.data(), options);
    output = GetCapturedStdout();
    return status;
  }
  std::vector<std::string> Calls() { return systemctl.Calls(); }
  std::string Unit() { return systemctl.Unit("VYDRelay.service"); }
  bool UnitExists() { return std::filesystem::exists(scratch.Path("units/VYDRelay.service")); }
  void SetStates(const std::string& states) { systemctl.SetStates(states); }
};

TEST_F(CNTServiceTest, InstallWritesTheUnitOnceAndEnablesIt) {
  std::string output;
  EXPECT_EQ(Run({"-l", "nobody", "-i"}, output), 0);
  EXPECT_THAT(output, StartsWith(std::string(kName) + " installed.\n"));
  char executable[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  EXPECT_EQ(Unit(), std::string("[Unit]\nDescription=Tarvok Enterprise VYDRelay\n\n[Service]\n") +
                        "Type=notify\nExecStart=" + executable +
                        "\nEnvironment=VYD_ROOT=" + scratch.Path() +
                        "\nUser=nobody\nUMask=0077\nRestart=on-failure\n\n"
                        "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable VYDRelay.service"));
}

// Each action exits 0 when it was done and 2 when it was not, with the action's own words; a unit
// is installed only with the manager knowing it, so a failed step leaves none behind.
TEST_F(CNTServiceTest, ActionsExitWithTheirStatusAndWords) {
  const std::string name(kName);
  const std::string noUnit = "OpenService failed - No such file or directory\n";
  const std::string ownAccount = getpwuid(geteuid())->pw_name;
  // An account that is not the test's, which owns the scratch roots.
  const char* const otherAccount = ownAccount == "nobody" ? "daemon" : "nobody";
  const std::string booted =
      "System has not been booted with systemd as init system (PID 1). Can't operate.";
  const struct {
    const char* name;
    const char* unit;     // the unit before the action, none when null
    const char* failing;  // a systemctl command that exits with 1, none when null
    std::vector<const char*> arguments;
    int status;
    std::string output;
    bool unitAfter;
    std::vector<std::string> calls;
    std::string reason = "";  // what the failing command writes to its standard error
    const char* states = "";  // the answers of is-active
  } cases[] = {
      {"FreshInstall",
       nullptr,
       nullptr,
       {"-i"},
       0,
       name + " installed.\n",
       true,
       {"daemon-reload", "enable VYDRelay.service"}},
      {"InstallOverAnExistingUnit",
       "kept",
       nullptr,
       {"-i"},
       2,
       "CreateService failed - File exists\n",
       true,
       {}},
      {"Uninstall",
       "unit",
       nullptr,
       {"-u"},
       0,
       name + " removed.\n",
       false,
       {"is-active VYDRelay.service", "disable VYDRelay.service", "daemon-reload"}},
      {"UninstallAgain", nullptr, nullptr, {"-u"}, 2, noUnit, false, {}},
      {"Version", nullptr, nullptr, {"--version"}, 0, name + " 9.7.3.12\n", false, {}},
      {"StartWithoutAUnit", nullptr, nullptr, {"-s"}, 2, noUnit, false, {}},
      {"StopWithoutAUnit", nullptr, nullptr, {"-e"}, 2, noUnit, false, {}},
      {"UnknownAccount",
       nullptr,
       nullptr,
       {"-l", "nosuchuser", "-i"},
       2,
       "CreateService failed - the account nosuchuser does not exist\n",
       false,
       {}},
      {"FailingDaemonReload",
       nullptr,
       "daemon-reload",
       {"-i"},
       2,
       "CreateService failed - systemctl daemon-reload exited with status 1\n",
       false,
       {"daemon-reload"}},
      {"FailingEnable",
       nullptr,
       "enable",
       {"-i"},
       2,
       "CreateService failed - systemctl enable exited with status 1\n",
       false,
       {"daemon-reload", "enable VYDRelay.service", "daemon-reload"}},
      {"FailingDisableKeepsTheUnit",
       "unit",
       "disable",
       {"-u"},
       2,
       "DeleteService failed - systemctl disable exited with status 1\n",
       true,
       {"is-active VYDRelay.service", "disable VYDRelay.service"}},
      // systemctl's own reason follows its status, its lines joined into one.
      {"FailingEnableSaysWhy",
       nullptr,
       "enable",
       {"-i"},
       2,
       "CreateService failed - systemctl enable exited with status 1: " + booted +
           " Failed to connect to bus: Host is down\n",
       false,
       {"daemon-reload", "enable VYDRelay.service", "daemon-reload"},
       booted + "\nFailed to connect to bus: Host is down\n"},
      {"RemovedButNotReloaded",
       "unit",
       "daemon-reload",
       {"-u"},
       2,
       name + " removed, but systemd was not reloaded - systemctl daemon-reload exited with " +
           "status 1: Access denied\n",
       false,
       {"is-active VYDRelay.service", "disable VYDRelay.service", "daemon-reload"},
       "Access denied\n"},
      // A stop with nothing to do is done.
      {"StopOfAServiceThatIsNotRunning",
       "unit",
       nullptr,
       {"-e"},
       0,
       name + " is not running (failed).\n",
       true,
       {"is-active VYDRelay.service"},
       "",
       "failed\n"},
      {"StopWhereSystemdDoesNotAnswer",
       "unit",
       "is-active",
       {"-e"},
       2,
       "ControlService failed - systemctl is-active exited with status 1: " + booted + "\n",
       true,
       {"is-active VYDRelay.service"},
       booted + "\n"},
      // The unit stands, but the account cannot use a root it does not own: the command that
      // gives it the root follows.
      {"InstallForAnAccountThatDoesNotOwnTheRoot",
       nullptr,
       nullptr,
       {"-l", otherAccount, "-i"},
       0,
       name + " installed.\nThe account " + otherAccount +
           " cannot use the state root {root} ({root} is not its own): give it the root with "
           "chown -R " +
           otherAccount + " {root}\n",
       true,
       {"daemon-reload", "enable VYDRelay.service"}},
      {"InstallForTheRootsOwnAccount",
       nullptr,
       nullptr,
       {"-l", ownAccount.c_str(), "-i"},
       0,
       name + " installed.\n",
       true,
       {"daemon-reload", "enable VYDRelay.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory folder;
    ScriptedSystemctl scripted(folder);
    const std::string unit = folder.Path("units/VYDRelay.service");
    if (c.unit != nullptr) {
      WriteFile(unit, c.unit);
    }
    if (c.failing != nullptr) {
      scripted.SetExitStatus(c.failing, 1, c.reason);
    }
    scripted.SetStates(c.states);
    std::string output;
    EXPECT_EQ(Run(c.arguments, output), c.status);
    std::string expected = c.output;
    for (std::size_t at; (at = expected.find("{root}")) != std::string::npos;) {
      expected.replace(at, 6, folder.Path());
    }
    EXPECT_EQ(output, expected);
    EXPECT_EQ(std::filesystem::exists(unit), c.unitAfter);
    if (c.unit != nullptr && c.unitAfter) {
      EXPECT_EQ(ReadFile(unit), c.unit);
    }
    EXPECT_EQ(scripted.Calls(), c.calls);
  }
}

// A state root the unit names but that cannot run the service yet does not stop the installation;
// what it lacks follows the installation's own line.
TEST_F(CNTServiceTest, InstallNamesWhatTheStateRootLacks) {
  struct LackingRoot : StateRootCheck {
    std::vector<CopiedUString<UTF8>> MissingItems() const override {
      return {CopiedUString<UTF8>("the masthead"), CopiedUString<UTF8>("the trust anchors")};
    }
    CopiedUString<UTF8> HowToProvide() const override { return CopiedUString<UTF8>("Seed it."); }
  } lacking;
  stateRoot = &lacking;
  std::string output;
  EXPECT_EQ(Run({"-i"}, output), 0);
  EXPECT_EQ(output, std::string(kName) + " installed.\nThe state root " + scratch.Path() +
                        " is not ready for the service yet; before it starts, give it:\n"
                        "- the masthead\n- the trust anchors\nSeed it.\n");
  EXPECT_TRUE(UnitExists());
}

TEST_F(CNTServiceTest, InstallWithoutSystemctlStillWritesTheUnitForRoot) {
  const ScopedEnvironment noSystemctl("PATH", "/nonexistent");
  std::string output;
  EXPECT_EQ(Run({"-i"}, output), 0);
  EXPECT_EQ(output, std::string(kName) + " installed.\n");
  EXPECT_THAT(Unit(), HasSubstr("\nUser=root\n"));
  EXPECT_THAT(Calls(), IsEmpty());
}

// Starting or stopping an installed unit without systemctl on the PATH says so in the system's
// words, and is not done.
TEST_F(CNTServiceTest, StartAndStopWithoutSystemctlSaySo) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  const ScopedEnvironment noSystemctl("PATH", "/nonexistent");
  for (const char* action : {"-s", "-e"}) {
    SCOPED_TRACE(action);
    std::string output;
    EXPECT_EQ(Run({action}, output), 2);
    EXPECT_EQ(output, "systemctl is not on the PATH: systemd does not run this service here\n");
  }
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(CNTServiceTest, PasswordSwitchIsRefusedAndNothingIsDone) {
  std::string output;
  EXPECT_EQ(Run({"-p", "secret", "-i"}, output), 2);
  EXPECT_EQ(output, "The -p switch is not supported: a systemd service needs no password.\n");
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(CNTServiceTest, RemovingAnInactiveServicePrintsOnlyRemoved) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  std::string output;
  EXPECT_EQ(Run({"-i", "-u"}, output), 0);
  EXPECT_EQ(output, std::string(kName) + " removed.\n");
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(Calls(), ElementsAre("is-active VYDRelay.service", "disable VYDRelay.service",
                                   "daemon-reload"));
}

TEST_F(CNTServiceTest, RemovingAnActiveServiceStopsItFirst) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  SetStates("active\ndeactivating\ninactive\n");
  std::string output;
  EXPECT_EQ(Run({"-u"}, output), 0);
  EXPECT_EQ(output, std::string("Stopping ") + kName + "..\n" + kName + " stopped.\n" + kName +
                        " removed.\n");
  EXPECT_THAT(Calls(), ElementsAre("is-active VYDRelay.service", "stop --no-block VYDRelay.service",
                                   "is-active VYDRelay.service", "is-active VYDRelay.service",
                                   "disable VYDRelay.service", "daemon-reload"));
}

TEST_F(CNTServiceTest, StartPollsWhileActivating) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  SetStates("activating\nactivating\nactive\n");
  std::string output;
  EXPECT_EQ(Run({"-s"}, output), 0);
  EXPECT_EQ(output, std::string("Starting up ") + kName + "...\n" + kName + " started.\n");
  EXPECT_EQ(Calls().front(), "start --no-block VYDRelay.service");

  SetStates("activating\nfailed\n");
  EXPECT_EQ(Run({"-s"}, output), 2);
  EXPECT_EQ(output, std::string("Starting up ") + kName + "..\n" + kName + " failed to start.\n");

  systemctl.SetExitStatus("start", 5);
  EXPECT_EQ(Run({"-s"}, output), 2);
  EXPECT_EQ(output, std::string("Starting up ") + kName + ".\n" + kName +
                        " failed to start: systemctl start exited with status 5\n");
}

// A stop of a service that is not running says so and is done; one that stays active failed.
TEST_F(CNTServiceTest, StopOfAnInactiveServiceSaysSoAndIsDone) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  std::string output;
  EXPECT_EQ(Run({"-e"}, output), 0);
  EXPECT_EQ(output, std::string(kName) + " is not running (inactive).\n");
  SetStates("active\nactive\n");
  EXPECT_EQ(Run({"-e"}, output), 2);
  EXPECT_EQ(output, std::string("Stopping ") + kName + ".\n" + kName + " failed to stop.\n");
}

// A start that waits on a unit stuck in "activating" ends on Ctrl-C, or after its bound, with a
// line that says the unit is still activating; systemd is left to go on with it.
TEST_F(CNTServiceTest, AWaitOnAStuckUnitEndsOnInterruptOrAtItsBound) {
  WriteFile(scratch.Path("units/VYDRelay.service"), "unit");
  systemctl.SetStuckState("activating");
  const std::string still = std::string(kName) + " is still activating";
  std::string output;

  // Interrupted at the first poll: the wait between polls is long enough that only the signal
  // ends it.
  options = {60'000, nullptr, 600'000};
  systemctl.SignalCallerAt("is-active", "INT");
  EXPECT_EQ(Run({"-s"}, output), 2);
  EXPECT_EQ(output, std::string("Starting up ") + kName + "..\n" + still +
                        ": the wait was interrupted; systemctl status VYDRelay.service says how "
                        "it goes.\n");
  EXPECT_EQ(runs.load(), 0);

  // Bounded: polls without pause until the bound passes.
  std::filesystem::remove(scratch.Path("signal-is-active"));
  options = {0, nullptr, 50};
  EXPECT_EQ(Run({"-s"}, output), 2);
  EXPECT_THAT(output, StartsWith(std::string("Starting up ") + kName + "."));
  EXPECT_THAT(output, EndsWith("\n" + still +
                               " after 50 ms: systemctl status VYDRelay.service says why.\n"));
}

// "-d" before an action: the console run, which installs nothing; its status is 0. The run is
// given the console, whose lines follow the console run's own.
TEST_F(CNTServiceTest, ConsoleSwitchRunsTheServiceInTheConsoleAndInstallsNothing) {
  runBody = [this](ConsoleLines* console) {
    ++runs;
    ASSERT_NE(console, nullptr);
    console->PrintLine("Listening on 127.0.0.1:1 (HTTP)");
  };
  std::string output;
  EXPECT_EQ(Run({"-d", "-i"}, output), 0);
  EXPECT_EQ(output, std::string("Debugging ") + kName + ".\nListening on 127.0.0.1:1 (HTTP)\n");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(Calls(), IsEmpty());
}

// Ctrl-C reaches the stop callback through the stop-signal thread, with the console's words.
TEST_F(CNTServiceTest, ConsoleRunStopsOnInterrupt) {
  runBody = [this](ConsoleLines*) {
    ++runs;
    kill(getpid(), SIGINT);
    stopAsked.Wait(kNoTimeLimit);
  };
  std::string output;
  EXPECT_EQ(Run({"-d"}, output), 0);
  EXPECT_EQ(output, std::string("Debugging ") + kName + ".\nStopping " + kName + ".\n");
}

// A datagram socket standing in for systemd's notification socket.
class NotificationSocket {
 public:
  explicit NotificationSocket(const std::string& path)
      : descriptor_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(descriptor_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool IsBound() const { return bound_; }
  std::string Receive() {
    char buffer[256];
    const ssize_t got = recv(descriptor_.Get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  HandleHolder descriptor_;
  bool bound_ = false;
};

TEST_F(CNTServiceTest, ServiceModeNotifiesReadyAndStoppingAndStopsOnTerminate) {
  NotificationSocket notifications(scratch.Path("notify"));
  ASSERT_TRUE(notifications.IsBound());
  const ScopedEnvironment manager("NOTIFY_SOCKET", scratch.Path("notify"));
  std::string ready;
  bool consoleGiven = true;
  runBody = [&](ConsoleLines* console) {
    consoleGiven = console != nullptr;
    ready = notifications.Receive();
    kill(getpid(), SIGTERM);
    stopAsked.Wait(kNoTimeLimit);
  };
  std::string output;
  EXPECT_EQ(Run({"-D"}, output), 0);
  EXPECT_EQ(ready, "READY=1");
  EXPECT_EQ(notifications.Receive(), "STOPPING=1");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(consoleGiven) << "a service has no console";
}

// The relay's service with its event log kept in memory.
class RecordingService : public MyNTService {
 public:
  using MyNTService::MyNTService;
  void LogEvent(UText<UTF8> text, ServiceEventType type, std::int32_t) override {
    events.push_back(text.StdString() + (type == ServiceEventType::kError ? " (error)" : ""));
  }
  std::vector<std::string> events;
};

// Started from a shell, service mode would wait for ever for a service manager that never comes:
// it fails at once, with an error event and one line on stderr that names the console switch.
// Every argument that is not a switch leaves it in service mode, and a session's INVOCATION_ID
// without systemd as the parent does not make it a service.
TEST_F(CNTServiceTest, ServiceModeOutsideSystemdFailsAtOnce) {
  const ScopedEnvironment session("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  for (const std::vector<const char*>& arguments : {std::vector<const char*>{"VYDRelay"},
                                                    {"VYDRelay", "-h"},
                                                    {"VYDRelay", "--help"},
                                                    {"VYDRelay", "-x"}}) {
    SCOPED_TRACE(arguments.back());
    RecordingService service(
        "VYDRelay", kName, [this](ConsoleLines* console) { runBody(console); },
        [this] { stopAsked.Set(); });
    CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(service.ProcessCommandLine(static_cast<int>(arguments.size()), arguments.data()),
              kServiceRunFailedExitStatus);
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(error,
              "VYDRelay is not running under systemd: -d runs it in the console; -i, -u, -s and "
              "-e install, remove, start and stop the installed service (-l account before -i: "
              "run as that account).\n");
    EXPECT_THAT(service.events,
                ElementsAre("The service process could not connect to the service controller: it "
                            "was not started by systemd (error)"));
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_THAT(Calls(), IsEmpty());
}

// Two threads report states while a third reads the record: a record always belongs to one report
// (the record was written by two threads without a lock).
TEST(CNTServiceStatusTest, StatusRecordIsNeverTornByConcurrentReports) {
  const ScopedEnvironment noManager("NOTIFY_SOCKET", std::nullopt);
  MyNTService service(
      "VYDRelay", kName, [](ConsoleLines*) {}, [] {});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread running([&] {
    for (int i = 0; i < 20000; ++i) {
      service.ReportStatus(ServiceState::kRunning, 3000, 0);
    }
  });
  std::thread stopping([&] {
    for (int i = 0; i < 20000; ++i) {
      service.ReportStatus(ServiceState::kStopPending, 30000, 7);
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const ServiceStatus status = service.Status();
      const bool isRunning = status.state == ServiceState::kRunning && status.checkPoint == 0 &&
                             status.waitHintMilliseconds == 3000 && status.win32ExitCode == 0 &&
                             status.serviceSpecificExitCode == 0;
      const bool isStopping = status.state == ServiceState::kStopPending &&
                              status.checkPoint != 0 && status.waitHintMilliseconds == 30000 &&
                              status.win32ExitCode == 1066 && status.serviceSpecificExitCode == 7;
      if (!isRunning && !isStopping && status.state != ServiceState::kStopped) {
        ++torn;
      }
    }
  });
  running.join();
  stopping.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(service.Status().controlsAccepted, 0x45u);
}

}  // namespace

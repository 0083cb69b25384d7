#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kName[] = "Tarvok Enterprise VYDRelay";
constexpr char kServerStoragePath[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\GlobalOptions]\n"
    "\"StoragePath\"=\"server\"\n\n";
constexpr char kClientStoragePath[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\GlobalOptions]\n"
    "\"StoragePath\"=\"client\"\n\n";

// A state root whose machine hive holds the given sections, as an admin or `make run` seeds it.
struct VYDRelayTest : ::testing::Test {
  ScratchDirectory scratch;
  void Seed(const std::string& sections) {
    std::filesystem::create_directories(scratch.Path("registry"));
    WriteFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"),
              "Windows Registry Editor Version 5.00\n\n" + sections);
  }
  std::string Log() { return ReadFile(scratch.Path("logfile.txt")); }
  static std::string Setting(const char* module, const char* variable) {
    return ConfigurationString(kClientSettings, "VYDRelay", module, variable, "")
        .Value()
        .StdString();
  }
};

// The console run of the real executable: it logs its banner, re-protects a plain password, stops
// on Ctrl-C with the console's words and exits with 1.
TEST_F(VYDRelayTest, ConsoleRunLogsItsBannerAndStopsOnInterrupt) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  ConfigurationString(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "")
      .Write("plain secret");
  const CopiedUString<UTF8> protectedPassword = ProtectSettingValue("diagnostics");
  ConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Password", "")
      .Write(protectedPassword);
  ConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ProxyPass", "")
      .Write("");

  RelayProcess relay({"-d"});
  ASSERT_TRUE(relay.ReadOutputUntil(std::string("Debugging ") + kName + ".\n"));
  const std::string banner = "Tarvok Relay version " + kProductVersion.StdString();
  ASSERT_TRUE(WaitForFileToHold(scratch.Path("logfile.txt"), banner));
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.Finish(), 1);
  EXPECT_EQ(relay.Output(), std::string("Debugging ") + kName + ".\nStopping " + kName + ".\n");

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" - " + banner + " built for Linux "));
  EXPECT_THAT(log, HasSubstr(" running on Linux "));
  EXPECT_THAT(log, HasSubstr(" - VYD Relay received stop request\r\n"));
  EXPECT_THAT(log, HasSubstr(" - VYD Relay shutting down\r\n"));
  EXPECT_LT(log.find("received stop request"), log.find("shutting down"));

  const std::string stored = Setting("Comm", "KeyExchangePassword");
  EXPECT_THAT(stored, StartsWith("{obf}"));
  EXPECT_EQ(UnprotectSettingValue(stored).Text().StdString(), "plain secret");
  EXPECT_EQ(Setting("Diagnostics", "Password"), protectedPassword.Text().StdString());
  EXPECT_EQ(ConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ProxyPass",
                                "absent")
                .Value()
                .StdString(),
            "");
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
}

// The first start prepares "registrationlist.db" at its default location and migrates a legacy
// text list found there, which is then gone.
TEST_F(VYDRelayTest, ConsoleRunPreparesTheRegistrationDatabaseAndMigratesTheLegacyList) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const std::string folder =
      scratch.Path("Program Files/Tarvok Enterprise/VYD Server/ClientRegisterData");
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/registrationlist.txt", "7\t10.1.2.3\t0\t1700000000\r\n");

  RelayProcess relay({"-d"});
  ASSERT_TRUE(
      WaitForFileToHold(scratch.Path("logfile.txt"), "Registration list migration complete"));
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.Finish(), 1);

  EXPECT_FALSE(std::filesystem::exists(folder + "/registrationlist.txt"));
  SQLite::Database database =
      SQLite::OpenDatabase(FileLocation(folder + "/registrationlist.db"), kNoTimeLimit);
  EXPECT_EQ(SQLite::GetSchemaText(database).Text(), kRegistrationSchemaV2);
  SQLite::Statement query =
      SQLite::Prepare(database,
                      "select ComputerID || ' ' || IPAddress || ' ' || RegistrationTime from "
                      "COMPUTER_REGISTRATIONS");
  ASSERT_EQ(query.Step(), SQLite::kRow);
  EXPECT_STREQ(SQLite::ColumnText(query, 0), "7 10.1.2.3 1700000000");
  EXPECT_EQ(query.Step(), SQLite::kDone);
}

// A missing server storage path is an expected failure: it ends the run with its line in the log
// and on stderr, leaves no crash report although the machine allows reports, and exits with a
// status that neither make nor systemd takes for the clean stop's 1.
TEST_F(VYDRelayTest, MissingServerStoragePathEndsTheRunWithItsReasonAndStatus) {
  Seed(kClientStoragePath);
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_EQ(relay.output, std::string("Debugging ") + kName + ".\n");
  EXPECT_EQ(relay.error,
            "Error detected during RelayRun() :Dazovevari Ruruvo/StoragePath regkey missing\n");
  EXPECT_THAT(Log(), HasSubstr(" - Error detected during RelayRun() :Dazovevari Ruruvo/StoragePath "
                               "regkey missing\r\n"));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
}

// Started from a shell without a switch (or with one the command line ignores), the relay is not
// a service: it says so at once, names the console switch, and exits with a failure.
TEST_F(VYDRelayTest, ServiceModeOutsideSystemdFailsAtOnceNamingTheConsoleSwitch) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const ScopedEnvironment noSocket("NOTIFY_SOCKET", std::nullopt);
  const ScopedEnvironment noInvocation("INVOCATION_ID", std::nullopt);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(arguments.empty() ? "no argument" : arguments[0]);
    const FinishedRelay relay = RunRelayToEnd(arguments, scratch.Path());
    EXPECT_EQ(relay.status, 2);
    EXPECT_LT(relay.took, std::chrono::seconds(1));
    EXPECT_EQ(relay.output, "");
    EXPECT_THAT(relay.error, StartsWith("VYDRelay is not running under systemd: -d runs it in the "
                                        "console;"));
    EXPECT_EQ(std::count(relay.error.begin(), relay.error.end(), '\n'), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("logfile.txt")));
}

// Under systemd: "READY=1" when it runs, "STOPPING=1" after SIGTERM, and exit status 1.
TEST_F(VYDRelayTest, ServiceModeNotifiesSystemdAndStopsOnTerminate) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const std::string socketPath = scratch.Path("notify");
  const HandleHolder notifications(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(notifications.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::optional<ScopedEnvironment> manager;
  manager.emplace("NOTIFY_SOCKET", socketPath);
  RelayProcess relay({});
  manager.reset();
  char received[64] = {};
  ASSERT_GT(recv(notifications.Get(), received, sizeof received - 1, 0), 0);
  EXPECT_STREQ(received, "READY=1");
  relay.Signal(SIGTERM);
  char stopping[64] = {};
  ASSERT_GT(recv(notifications.Get(), stopping, sizeof stopping - 1, 0), 0);
  EXPECT_STREQ(stopping, "STOPPING=1");
  EXPECT_EQ(relay.Finish(), 1);
  EXPECT_EQ(relay.Output(), "");
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Service/CNTService.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/ScriptedSystemctl.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kName[] = "Tarvok Enterprise VYDRelay";
constexpr char kServerStoragePath[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\GlobalOptions]\n"
    "\"StoragePath\"=\"server\"\n\n";
constexpr char kClientStoragePath[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\GlobalOptions]\n"
    "\"StoragePath\"=\"client\"\n\n";

// The relay's HTTP server on a free port of the loopback address, so that runs which reach it never
// meet a relay on the real port nor listen beyond the machine, and with a certificate of its own
// (UseSSLFlag and the default files), so that a run does not spend seconds making an RSA key.
std::string ServerSettings(std::uint16_t port) {
  const std::string client =
      "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\Settings\\"
      "Client\\_VYDRelay_HTTPServer_";
  return client + "PortNumber]\n\"value\"=\"" + std::to_string(port) + "\"\n\n" + client +
         "BindAddressList]\n\"value\"=\"127.0.0.1\"\n\n" + client +
         "UseSSLFlag]\n\"value\"=\"1\"\n\n";
}

// A state root whose machine hive holds the given sections, as an admin or `make run` seeds it,
// with the server settings above, and the development masthead in the client's storage folder
// when the sections name that folder.
struct VYDRelayTest : ::testing::Test {
  ScratchDirectory scratch;
  void Seed(const std::string& sections) { Seed(scratch, sections); }
  static void Seed(const ScratchDirectory& root, const std::string& sections) {
    std::filesystem::create_directories(root.Path("registry"));
    WriteFile(root.Path("registry/HKEY_LOCAL_MACHINE.reg"),
              "Windows Registry Editor Version 5.00\n\n" + sections + ServerSettings(FreePort()));
    const CertificateAndKey& server = TestPKI::Instance().Server();
    WriteFile(root.Path("certfile.pem"), CertificatePEM(server.certificate.Get()));
    WriteFile(root.Path("private.key"), PrivateKeyPEM(server.key.Get()));
    if (sections.find(kClientStoragePath) != std::string::npos) {
      SeedDevelopmentMasthead();
    }
  }
  std::string Log() { return ReadFile(scratch.Path("logfile.txt")); }
  static std::string Setting(const char* module, const char* variable) {
    return ConfigurationString(kClientSettings, "VYDRelay", module, variable, "")
        .Value()
        .StdString();
  }
  static void SetPlainKeyExchangePassword() {
    ConfigurationString(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "")
        .Write("plain secret");
  }
  // Waits until the relay has protected the plain password, its last step before the scheduler
  // starts, which it takes only once the stop signals are handled.
  bool WaitUntilPasswordsAreProtected() {
    return WaitForChangeUntil(scratch.Path("registry"), [] {
      return Setting("Comm", "KeyExchangePassword").starts_with("{obf}");
    });
  }
  // A console run stopped by SIGTERM once it runs: its exit status (-2 when it never got there).
  int StartAndStop() {
    SetPlainKeyExchangePassword();
    RelayProcess relay({"-d"});
    if (!WaitUntilPasswordsAreProtected()) {
      return -2;
    }
    relay.Signal(SIGTERM);
    return relay.Finish();
  }
  std::string RevocationFolder() { return scratch.Path("server/Mirror Server/RevocationList"); }
  // A console run to its end as the account 65534 ("nobody"), which passes through the folders
  // above the root.
  FinishedRelay RunAsAnotherAccount() {
    for (std::filesystem::path folder = scratch.Path(); folder != folder.root_path();
         folder = folder.parent_path()) {
      std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    }
    return RunRelayToEnd({"-d"}, scratch.Path(),
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
};

// The console run of the real executable: it logs its banner and the crypto library's lines,
// re-protects a plain password, stops on SIGTERM with the console's words and exits with 0, the
// shut-down line last.
TEST_F(VYDRelayTest, ConsoleRunStartsOpenSSLAndStopsOnTerminate) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  SetPlainKeyExchangePassword();
  const CopiedUString<UTF8> protectedPassword = ProtectSettingValue("diagnostics");
  ConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Password", "")
      .Write(protectedPassword);
  ConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ProxyPass", "")
      .Write("");

  RelayProcess relay({"-d"});
  ASSERT_TRUE(relay.ReadOutputUntil(std::string("Debugging ") + kName + ".\n"));
  ASSERT_TRUE(WaitUntilPasswordsAreProtected());
  // Where it listens is on the console once it does.
  const std::string listening =
      "Listening on 127.0.0.1:" + Setting("HTTPServer", "PortNumber") + " (HTTP and HTTPS)";
  ASSERT_TRUE(relay.ReadOutputUntil(listening + "\n"));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 0);
  EXPECT_EQ(relay.Output(),
            std::string("Debugging ") + kName + ".\n" + listening + "\nStopping " + kName + ".\n");

  const std::string log = Log();
  const std::string banner = "Tarvok Relay version " + kProductVersion.StdString();
  std::size_t at = 0;
  for (const std::string& line :
       {" - " + banner + " built for Linux ",
        std::string(" - OpenSSL Initialized (Non-FIPS Mode)\r\n"),
        std::string(" - Using OpenSSL crypto library libVYDcrypto - OpenSSL 3."),
        " - " + listening + "\r\n", std::string(" - VYD Relay received stop request\r\n")}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_THAT(log, EndsWith(" - VYD Relay shutting down\r\n"));
  EXPECT_THAT(log, HasSubstr(" running on Linux "));
  EXPECT_TRUE(std::filesystem::is_directory(RevocationFolder()));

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

// Start-ups that cannot get the crypto library going end before any component, each with its
// lines, its status and nothing stored.
TEST_F(VYDRelayTest, CryptoStartFailuresEndTheRunEarly) {
  const ScratchDirectory emptyProviderFolder;
  const ScopedEnvironment providers("VYD_LIBPATH", emptyProviderFolder.Path());
  const struct {
    const char* name;
    std::string sections;
    const char* fipsMode;
    // The lines of the log; the last `onStderr` of them reach stderr too. "{hive}" stands for the
    // root's machine hive.
    std::vector<std::string> lines;
    std::size_t onStderr;
  } cases[] = {
      {"FIPS required without a FIPS library",
       std::string(kServerStoragePath) + kClientStoragePath,
       "required",
       {"Missing libVYDcrypto library."},
       1},
      {"no client storage path",
       kServerStoragePath,
       nullptr,
       {"Client StoragePath Registry entry missing.",
        "Unable to determine location of action masthead. Exiting.",
        "The storage folder of DididaririRaderi is not set (Client StoragePath Registry entry "
        "missing.): add the value \"StoragePath\", a folder absolute or inside the state root, "
        "to the section [HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\GlobalOptions] "
        "of {hive}; it holds the local client's ActionSite.apmm and KeyStorage."},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory root;
    Seed(root, c.sections);
    SetPlainKeyExchangePassword();
    if (c.fipsMode != nullptr) {
      ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDClient", "Cryptography", "FipsMode",
                                           c.fipsMode));
    }
    const FinishedRelay relay = RunRelayToEnd({"-d"}, root.Path());
    EXPECT_EQ(relay.status, 2);
    std::vector<std::string> lines = c.lines;
    std::string error;
    for (std::string& line : lines) {
      if (const std::size_t hive = line.find("{hive}"); hive != std::string::npos) {
        line.replace(hive, 6, root.Path("registry/HKEY_LOCAL_MACHINE.reg"));
      }
    }
    for (std::size_t i = lines.size() - c.onStderr; i < lines.size(); ++i) {
      error += lines[i] + "\n";
    }
    EXPECT_EQ(relay.error, error);
    const std::string log = ReadFile(root.Path("logfile.txt"));
    for (const std::string& line : lines) {
      EXPECT_THAT(log, HasSubstr(" - " + line + "\r\n"));
    }
    EXPECT_THAT(log, Not(HasSubstr("OpenSSL Initialized")));
    EXPECT_THAT(log, Not(HasSubstr("shutting down")));
    EXPECT_EQ(Setting("Comm", "KeyExchangePassword"), "plain secret");
  }
}

// A legacy proxy value moves into the relay's settings at start; a legacy password that cannot
// be read stops the move with its critical line, and the relay runs on.
TEST_F(VYDRelayTest, TheProxySetUpRunsAtStart) {
  const auto legacy = [](const char* variable) {
    return ConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Proxy", variable, "")
        .Value()
        .StdString();
  };
  const auto proxySetting = [](const char* variable) {
    return ConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", variable, "")
        .Value()
        .StdString();
  };
  Seed(std::string(kServerStoragePath) + kClientStoragePath +
       "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\Proxy]\n"
       "\"Proxy\"=\"proxyhost:8080\"\n\n");
  EXPECT_EQ(StartAndStop(), 0);
  EXPECT_EQ(proxySetting("ProxyServer"), "proxyhost");
  EXPECT_EQ(proxySetting("ProxyPort"), "8080");
  EXPECT_EQ(legacy("Proxy"), "");

  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Proxy", "Proxy",
                                       "otherhost:3128"));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Proxy", "ProxyPass",
                                       "bm90IGEgcHJvdGVjdGVkIGJsb2I="));
  EXPECT_EQ(StartAndStop(), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" - Failed to update proxy keys. Proxy setup must be done manually in "
                             "order to have the relay connected to the internet:"));
  EXPECT_THAT(log, EndsWith(" - VYD Relay shutting down\r\n"));
  EXPECT_EQ(proxySetting("ProxyServer"), "proxyhost");
}

// The revocation store is loaded at start and saved at stop: a saved file comes back byte for
// byte, with no temporary file left; an empty store writes none.
TEST_F(VYDRelayTest, TheRevocationStoreSurvivesAStartAndStop) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  EXPECT_EQ(StartAndStop(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(RevocationFolder()));
  EXPECT_TRUE(std::filesystem::is_empty(RevocationFolder()));

  // The action site's and the root's.
  const TestPKI& pki = TestPKI::Instance();
  RevocationStore store;
  store.AddCRL(pki.ComputersRevokedCRL(), nullptr);
  const AutoX509_CRL roots =
      TestCRLBuilder(pki.Root()).Revoke(pki.ClientCA().certificate.Get()).Build();
  const AutoX509Stack rootIssuer = TestPKI::Stack({pki.Root().certificate.Get()});
  store.AddCRL(roots.Get(), rootIssuer.Get());
  ASSERT_EQ(store.CRLCount(), 2u);
  const std::string file = RevocationFolder() + "/RevocationList.pem";
  SaveRevocationStore(FileLocation(file), store);
  const std::string saved = ReadFile(file);

  EXPECT_EQ(StartAndStop(), 0);
  EXPECT_EQ(ReadFile(file), saved);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(RevocationFolder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"RevocationList.pem"});
}

// A first run makes the gather inbox, private to the relay, with an empty site-ID map and, at the
// stop, the gather state's file with the root alone.
TEST_F(VYDRelayTest, AFirstRunLeavesAnEmptySiteMapAndGatherState) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  EXPECT_EQ(StartAndStop(), 0);
  const std::string inbox = scratch.Path("server/Mirror Server/inbox");
  EXPECT_EQ(std::filesystem::status(inbox).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFile(inbox + "/qzemapfile.xml"),
            "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"1\"></URLtoID>");
  EXPECT_EQ(ReadFile(inbox + "/GatherState.xml"),
            "<?xml version=\"1.0\"?>\r\n<GatherStatus ActionSiteEpoch=\"Thu, 01 Jan 1970 "
            "00:00:00 +0000\"></GatherStatus>");
}

// With a clean-up interval of 0 the parent connections' clean-up runs back to back; the relay
// still stops promptly every time.
TEST_F(VYDRelayTest, StopsPromptlyWhileTheCleanUpRunsBackToBack) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPRequester",
                                       "ParentConnectionCleanupIntervalSeconds", "0"));
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::filesystem::remove(scratch.Path("logfile.txt"));
    SetPlainKeyExchangePassword();
    RelayProcess relay({"-d"});
    ASSERT_TRUE(WaitUntilPasswordsAreProtected());
    const std::int64_t signalled = Clock::System().MonotonicMicroseconds();
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Finish(), 0);
    EXPECT_LT(Clock::System().MonotonicMicroseconds() - signalled, 10 * kMicrosecondsPerSecond);
    EXPECT_THAT(Log(), EndsWith(" - VYD Relay shutting down\r\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
}

// SIGHUP, the reload habit of other daemons or a terminal that went away, stops the relay as
// SIGTERM does (a clean stop, status 1), and the log says why.
TEST_F(VYDRelayTest, AHangUpStopsTheRelayAndSaysWhy) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  RelayProcess relay({"-d"});
  ASSERT_TRUE(relay.ReadOutputUntil("Listening on "));
  relay.Signal(SIGHUP);
  EXPECT_EQ(relay.Finish(), 0);
  EXPECT_THAT(relay.Output(), EndsWith("\nStopping " + std::string(kName) + ".\n"));
  const std::string log = Log();
  const std::size_t said = log.find(" - " + std::string(kName) + kHangUpText + "\r\n");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_NE(log.find(" - VYD Relay received stop request\r\n", said), std::string::npos) << log;
  EXPECT_THAT(log, EndsWith(" - VYD Relay shutting down\r\n"));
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
  EXPECT_EQ(relay.Finish(), 0);

  EXPECT_FALSE(std::filesystem::exists(folder + "/registrationlist.txt"));
  SQLite::Database database = SQLite::OpenDatabase(FileLocation(folder + "/registrationlist.db"),
                                                   kNoTimeLimit, UncountedTestRoom());
  EXPECT_EQ(SQLite::GetSchemaText(database).Text(), kRegistrationSchemaV2);
  SQLite::Statement query =
      SQLite::Prepare(database,
                      "select ComputerID || ' ' || IPAddress || ' ' || RegistrationTime from "
                      "COMPUTER_REGISTRATIONS");
  ASSERT_EQ(query.Step(), SQLite::kRow);
  EXPECT_STREQ(SQLite::ColumnText(query, 0), "7 10.1.2.3 1700000000");
  EXPECT_EQ(query.Step(), SQLite::kDone);
}

// The download state is prepared at start: the database at schema version 7 under the server's
// "Mirror Server/config", the downloads folder under the web root. Password protection, a later
// step, says that the earlier ones ran.
TEST_F(VYDRelayTest, ConsoleRunPreparesTheDownloadState) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  SetPlainKeyExchangePassword();
  RelayProcess relay({"-d"});
  ASSERT_TRUE(WaitUntilPasswordsAreProtected());
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Finish(), 0);

  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("server/wwwrootvyd/qzmirror/downloads")));
  SQLite::Database database = SQLite::OpenDatabase(
      FileLocation(scratch.Path("server/Mirror Server/config/DownloadState.db")), kNoTimeLimit,
      UncountedTestRoom(), SQLite::kOpenReadOnly);
  SQLite::Statement query =
      SQLite::Prepare(database, "select IVALUE from DBINFO where NAME = 'VERSION'");
  ASSERT_EQ(query.Step(), SQLite::kRow);
  EXPECT_EQ(SQLite::ColumnInt64(query, 0), 7);
}

// A download state of a newer schema ends the start with the requirement's words, before any
// component that would use it.
TEST_F(VYDRelayTest, ANewerDownloadStateEndsTheRun) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  std::filesystem::create_directories(scratch.Path("server/Mirror Server/config"));
  SQLite::Exec(SQLite::OpenDatabase(
                   FileLocation(scratch.Path("server/Mirror Server/config/DownloadState.db")),
                   kNoTimeLimit, UncountedTestRoom()),
               "create table DBINFO (NAME VARCHAR(80), IVALUE INTEGER, PRIMARY KEY (NAME));"
               "insert into DBINFO values ('VERSION', 8)");
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.error, HasSubstr("Error detected during RelayRun() :"));
  EXPECT_THAT(relay.error, HasSubstr("(schemaVersion < SCHEMA_VERSION)"));
  EXPECT_THAT(Log(), HasSubstr(" - Error detected during RelayRun() :"));
  EXPECT_THAT(Log(), HasSubstr("(schemaVersion < SCHEMA_VERSION)"));
  EXPECT_THAT(Log(), Not(HasSubstr("VYD Relay shutting down")));
}

// The start makes "Mailboxes.db" in the folder "mailbox" of the web root with its tables, and the
// stop keeps it; a database that cannot be opened ends the start.
TEST_F(VYDRelayTest, ConsoleRunPreparesTheMailboxDatabaseInTheWebRoot) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  ASSERT_EQ(StartAndStop(), 0);
  SQLite::Database database =
      SQLite::OpenDatabase(FileLocation(scratch.Path("server/wwwrootvyd/mailbox/Mailboxes.db")),
                           kNoTimeLimit, UncountedTestRoom());
  EXPECT_EQ(SQLite::GetSchemaText(database).Text(), RelayMailboxDatabase::kSchemaText);
}

// A health check at start-up that fails (its scratch folder cannot be made under a plain file) is a
// line in the log; the relay starts all the same and stops as usual.
TEST_F(VYDRelayTest, AFailedHealthCheckAtStartupDoesNotStopTheStart) {
  WriteFile(scratch.Path("not-a-folder"), "");
  Seed(std::string(kServerStoragePath) + kClientStoragePath +
       "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\"
       "_VYDRelay_HealthCheck_EnableAtStartup]\n\"value\"=\"1\"\n\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\"
       "_VYDRelay_GatherService_UnpackDirectoryPath]\n\"value\"=\"" +
       scratch.Path("not-a-folder") + "/unpack\"\n\n");
  ASSERT_EQ(StartAndStop(), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" - Health check at startup failed: "));
  EXPECT_THAT(log, EndsWith(" - VYD Relay shutting down\r\n"));
}

TEST_F(VYDRelayTest, AMailboxDatabaseThatIsAFolderEndsTheStart) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  std::filesystem::create_directories(scratch.Path("server/wwwrootvyd/mailbox/Mailboxes.db"));
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  const std::string failure = "Error detected during RelayRun() :Cannot open the database " +
                              scratch.Path("server/wwwrootvyd/mailbox/Mailboxes.db") +
                              ": unable to open database file (SQLite error 0-14)";
  EXPECT_EQ(relay.error, failure + "\n");
  EXPECT_THAT(Log(), HasSubstr(" - " + failure + "\r\n"));
  EXPECT_TRUE(
      std::filesystem::is_directory(scratch.Path("server/wwwrootvyd/mailbox/Mailboxes.db")));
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
            "Error detected during RelayRun() :Dazovevari Ruruvo/StoragePath regkey missing\n"
            "The storage folder of Dazovevari Ruruvo is not set (Dazovevari Ruruvo/StoragePath "
            "regkey missing): add the value \"StoragePath\", a folder absolute or inside the state "
            "root, to the section [HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari "
            "Ruruvo\\GlobalOptions] of " +
                scratch.Path("registry/HKEY_LOCAL_MACHINE.reg") +
                "; it holds the relay's databases and web root.\n");
  EXPECT_THAT(Log(), HasSubstr(" - Error detected during RelayRun() :Dazovevari Ruruvo/StoragePath "
                               "regkey missing\r\n"));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
}

// Without the action-site masthead the run ends at its verified load: the line on stderr and in
// the log, exit status 2, and no shut-down line.
TEST_F(VYDRelayTest, AMissingActionSiteMastheadEndsTheRunWithItsReasonAndStatus) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  std::filesystem::remove(scratch.Path("client/ActionSite.apmm"));
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.error, StartsWith("Error detected during RelayRun() :"));
  EXPECT_THAT(relay.error, HasSubstr("ActionSite.apmm"));
  EXPECT_THAT(Log(), HasSubstr(" - OpenSSL Initialized (Non-FIPS Mode)\r\n"));
  EXPECT_THAT(Log(), HasSubstr(" - Error detected during RelayRun() :"));
  EXPECT_THAT(Log(), Not(HasSubstr("VYD Relay shutting down")));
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
    // At once: a service would run until stopped; a loaded machine may take seconds to start it.
    EXPECT_LT(relay.took, std::chrono::seconds(10));
    EXPECT_EQ(relay.output, "");
    EXPECT_THAT(relay.error, StartsWith("VYDRelay is not running under systemd: -d runs it in the "
                                        "console;"));
    EXPECT_EQ(std::count(relay.error.begin(), relay.error.end(), '\n'), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("logfile.txt")));
}

// Under systemd: "READY=1" when it runs, "STOPPING=1" after SIGTERM, and exit status 0.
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
  EXPECT_EQ(relay.Finish(), 0);
  EXPECT_EQ(relay.Output(), "");
}

// A "registrationlist.db" that is not a database does not end the start: registrations are
// rebuilt by the clients' next registrations, so the file is moved aside (over an older one), a
// critical line names both files, and the relay runs with an empty list.
TEST_F(VYDRelayTest, ARegistrationDatabaseThatIsNotOneIsMovedAsideAndTheListStartsEmpty) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const std::string folder =
      scratch.Path("Program Files/Tarvok Enterprise/VYD Server/ClientRegisterData");
  const std::string database = folder + "/registrationlist.db";
  std::filesystem::create_directories(folder);
  const std::string damaged(4096, '\x5A');
  WriteFile(database, damaged);
  WriteFile(database + ".corrupt", "an older damaged file");

  EXPECT_EQ(StartAndStop(), 0);
  EXPECT_THAT(Log(),
              HasSubstr(" - The computer registration database " + database +
                        " cannot be read (file is not a database (SQLite error 0-26)); "
                        "moved it to " +
                        database + ".corrupt and starting with an empty registration list\r\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("Error detected during RelayRun()")));
  EXPECT_EQ(ReadFile(database + ".corrupt"), damaged);
  SQLite::Database reopened =
      SQLite::OpenDatabase(FileLocation(database), kNoTimeLimit, UncountedTestRoom());
  EXPECT_EQ(SQLite::GetSchemaText(reopened).Text(), kRegistrationSchemaV2);
  SQLite::Statement rows = SQLite::Prepare(reopened, "select count(*) from COMPUTER_REGISTRATIONS");
  ASSERT_EQ(rows.Step(), SQLite::kRow);
  EXPECT_STREQ(SQLite::ColumnText(rows, 0), "0");
}

// Every file under the folder with its bytes and its last write, but the relay runs' outputs.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> Files(
    const std::string& folder) {
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "relay-stdout" && name != "relay-stderr") {
      files[entry.path().string()] = {ReadFile(entry.path().string()), entry.last_write_time()};
    }
  }
  return files;
}

// One relay per state root: a second start finds the first by the root's lock, says so naming the
// first one's process, exits with 2 and writes nothing, its log included.
TEST_F(VYDRelayTest, ASecondRelayOnTheRootExitsNamingTheFirstAndChangesNothing) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  {
    // The lock as a relay that runs holds it.
    const HandleHolder held(
        ::open(scratch.Path("VYDRelay.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(held.Get(), "4242\n", 5), 5);
    const auto before = Files(scratch.Path());
    const FinishedRelay second = RunRelayToEnd({"-d"}, scratch.Path());
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.error, "Another VYDRelay runs on this state root (pid 4242).\n");
    EXPECT_EQ(Files(scratch.Path()), before);
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("logfile.txt")));
  }
  RelayProcess first({"-d"});
  ASSERT_TRUE(first.ReadOutputUntil("Listening on "));
  const FinishedRelay second = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.error, "Another VYDRelay runs on this state root (pid " +
                              std::to_string(first.ProcessId()) + ").\n");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_THAT(Log(), EndsWith(" - VYD Relay shutting down\r\n"));
}

// A lock file that another account's process holds is no relay of this root: the start ends with
// status 2 and a line that names the file and the account, and the file keeps its bytes.
TEST_F(VYDRelayTest, ALockFileHeldByAnotherAccountEndsTheStartNamingIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root gives a file to another account";
  }
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const std::string lock = scratch.Path("VYDRelay.lock");
  WriteFile(lock, "1\n");
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  const HandleHolder held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_EQ(relay.error, "Cannot lock the state root with " + lock +
                             ": the file belongs to another account (uid 65534), whose process "
                             "holds it\n");
  EXPECT_EQ(ReadFile(lock), "1\n");
}

// A console run on a state root of another account (an administrator's root, run by a user) ends
// with status 2 and the lock's sentence, which gives the chown that lets the account use the root,
// as the installation does.
TEST_F(VYDRelayTest, AStateRootOfAnotherAccountNamesTheChownThatGivesIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root runs the relay as another account";
  }
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const FinishedRelay relay = RunAsAnotherAccount();
  EXPECT_EQ(relay.status, 2);
  const std::string root = scratch.Path();
  EXPECT_THAT(relay.error, HasSubstr("Cannot lock the state root with " + root +
                                     "/VYDRelay.lock: Permission denied. The account "));
  EXPECT_THAT(relay.error,
              HasSubstr(" cannot use the state root " + root + " (" + root +
                        " is not its own): give it the root with chown -R "));
  EXPECT_THAT(relay.error, EndsWith(" " + root + "\n"));
}

// A masthead or trust-anchor file that the relay's account may not read is a permission, not a
// missing file: the start ends with status 2 and a sentence that names the remedy, the chown that
// lets the account read a file of another owner, or the chmod that lets it read its own file whose
// mode keeps its owner out (a chown there would change nothing).
TEST_F(VYDRelayTest, AFileTheAccountMayNotReadIsNamedAsAPermission) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root runs the relay as another account";
  }
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  const std::string root = scratch.Path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  const std::string anchors = root + "/development-pki/trust-anchors.pem";
  const std::string masthead = root + "/client/ActionSite.apmm";
  const struct {
    uid_t owner;
    std::filesystem::perms mode;
    const char* advice;
  } cases[] = {
      {0, std::filesystem::perms::owner_read,
       "the relay runs as nobody, who may not read it: give that account the file and the "
       "folders above it (chown nobody {file}), or run the relay as the file's owner.\n"},
      {65534, std::filesystem::perms::none,
       "it belongs to nobody, the account the relay runs as, but its mode 0000 keeps its owner "
       "from reading it: let the owner read it (chmod u+r {file}).\n"},
  };
  for (const std::string& file : {masthead, anchors}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(file + " of " + std::to_string(c.owner));
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
      std::filesystem::permissions(file, c.mode);
      const FinishedRelay relay = RunAsAnotherAccount();
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      std::filesystem::permissions(
          file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_EQ(relay.status, 2);
      std::string advice = c.advice;
      advice.replace(advice.find("{file}"), 6, file);
      EXPECT_THAT(relay.error, EndsWith(file + " cannot be read (Permission denied): " + advice));
    }
  }
}

// On a state root it may not write (its modes as root without the file-access override meets
// them), the start ends on the first database it opens, named, instead of SQLite's words alone.
TEST_F(VYDRelayTest, AReadOnlyStateRootNamesTheDatabase) {
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  ASSERT_EQ(StartAndStop(), 0);
  const auto modes = [&](bool writable) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.Path())) {
      std::filesystem::permissions(
          entry.path(),
          std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
              std::filesystem::perms::others_write,
          writable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    }
  };
  modes(false);
  const FinishedRelay relay =
      RunRelayToEnd({"-d"}, scratch.Path(),
                    {"setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"});
  modes(true);
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.error, HasSubstr("Error detected during RelayRun() :Cannot open the database " +
                                     scratch.Path() + "/"));
  EXPECT_THAT(relay.error,
              HasSubstr(".db: attempt to write a readonly database (SQLite error 0-8)"));
}

// A machine hive that cannot be read leaves the relay without its settings: the run ends at once
// with the file and the cause on stderr and the failure's status, and no crash report.
TEST_F(VYDRelayTest, AnUnreadableMachineHiveEndsTheRunWithItsReason) {
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* cause;
  } cases[] = {
      {"a directory in its place", [&] { std::filesystem::create_directories(hive); },
       "Is a directory"},
      {"over 64 MiB",
       [&] {
         WriteFile(hive, "Windows Registry Editor Version 5.00\n\n");
         std::filesystem::resize_file(hive, 64 * 1024 * 1024 + 1);
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.Path("registry"));
    std::filesystem::create_directories(scratch.Path("registry"));
    c.spoil();
    const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
    EXPECT_EQ(relay.status, 2);
    EXPECT_THAT(relay.error, StartsWith("Registry file " + hive + " cannot be read: "));
    EXPECT_THAT(relay.error, HasSubstr(c.cause));
    EXPECT_EQ(std::count(relay.error.begin(), relay.error.end(), '\n'), 1) << relay.error;
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("CrashReports")));
  }
}

// A masthead the relay does not accept ends the start with the failure's own line, then one
// sentence naming the file, why (libcrypto's words for a chain) and what to do, on stderr and in
// the log.
TEST_F(VYDRelayTest, AnUnacceptedMastheadIsNamedWithItsRemedy) {
  const struct {
    const char* name;
    std::function<std::string()> masthead;
    std::string advice;  // "{file}" stands for the masthead's path
  } cases[] = {
      {"not signed", [] { return std::string("MIME-Version: 1.0\r\n\r\nplain text\r\n"); },
       "The masthead {file} is not a signed message: put the deployment's masthead there."},
      {"signed by another hierarchy",
       [] {
         const ScratchDirectory other;
         return DevelopmentMastheadText(DevelopmentPKI::LoadOrCreate(other.Path()));
       },
       "The masthead {file} is not signed by a trusted root (unable to get local issuer "
       "certificate): put the deployment's masthead there. The roots it is checked against are "
       "those of _VYDRelay_Cryptography_TrustAnchorsFile."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory root;
    Seed(root, std::string(kServerStoragePath) + kClientStoragePath);
    const std::string file = root.Path("client/ActionSite.apmm");
    WriteFile(file, c.masthead());
    const FinishedRelay relay = RunRelayToEnd({"-d"}, root.Path());
    std::string advice = c.advice;
    advice.replace(advice.find("{file}"), 6, file);
    EXPECT_EQ(relay.status, 2);
    EXPECT_THAT(relay.error, StartsWith("Error detected during RelayRun() :"));
    EXPECT_THAT(relay.error, EndsWith("\n" + advice + "\n"));
    EXPECT_THAT(ReadFile(root.Path("logfile.txt")), HasSubstr(" - " + advice + "\r\n"));
  }
}

// Start-ups that cannot go on for want of a file or a usable setting end with status 2 and, on
// stderr, the failure and one sentence that names the file (or setting), the system's words and
// what to do; nothing is retried that cannot mend itself.
TEST_F(VYDRelayTest, StartFailuresNameTheFileAndTheSystemsWords) {
  const auto setAnchors = [](const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Cryptography",
                                         "TrustAnchorsFile", value));
  };
  const std::string advice =
      ": set _VYDRelay_Cryptography_TrustAnchorsFile to a PEM file of its current and legacy "
      "roots and their registrars, in that order.";
  const std::string fileItem =
      "Error detected during RelayRun() :File error \"class "
      "FileItemError\" on \"{root}/client/ActionSite.apmm\" : \"No such "
      "file or directory (errno 2)\"\n";
  const struct {
    const char* name;
    std::function<void(const ScratchDirectory&)> spoil;
    std::string error;  // "{root}" stands for the state root
    // A file failure is reported as unexpected (Files/Errors.h), the others leave no report.
    bool crashReport = false;
  } cases[] = {
      {"trust anchors not set", [&](const ScratchDirectory&) { setAnchors(""); },
       "Error detected during RelayRun() :Cannot read the trust anchors: "
       "_VYDRelay_Cryptography_TrustAnchorsFile is not set\n"
       "The deployment's trust anchors are not set" +
           advice + "\n"},
      {"trust anchors at no file",
       [&](const ScratchDirectory& root) { setAnchors(root.Path("none.pem")); },
       "Error detected during RelayRun() :Cannot read the trust anchors: {root}/none.pem cannot "
       "be read (No such file or directory)\n"
       "The deployment's trust anchors {root}/none.pem cannot be read (No such file or "
       "directory)" +
           advice + "\n"},
      {"trust anchors holding no certificate",
       [&](const ScratchDirectory& root) {
         WriteFile(root.Path("anchors.pem"), "not a certificate\n");
         setAnchors(root.Path("anchors.pem"));
       },
       "Error detected during RelayRun() :Cannot read the trust anchors: {root}/anchors.pem "
       "holds no PEM certificate\n"
       "The deployment's trust anchors {root}/anchors.pem holds no PEM certificate" +
           advice + "\n"},
      {"trust anchors a folder",
       [&](const ScratchDirectory& root) { setAnchors(root.Path("development-pki")); },
       "Error detected during RelayRun() :Cannot read the trust anchors: {root}/development-pki "
       "is a folder\n"
       "The deployment's trust anchors {root}/development-pki is a folder" +
           advice + "\n"},
      {"masthead missing",
       [](const ScratchDirectory& root) {
         std::filesystem::remove(root.Path("client/ActionSite.apmm"));
       },
       fileItem + "The masthead {root}/client/ActionSite.apmm cannot be read (No such file or "
                  "directory): put the deployment's masthead there.\n",
       true},
      {"masthead and its folder missing",
       [](const ScratchDirectory& root) { std::filesystem::remove_all(root.Path("client")); },
       fileItem +
           "The masthead {root}/client/ActionSite.apmm cannot be read (No such file or "
           "directory), nor its folder {root}/client: make the folder and put the deployment's "
           "masthead there.\n",
       true},
      {"bind address list naming no address",
       [](const ScratchDirectory&) {
         ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                              "BindAddressList", "bogus"));
       },
       "Error detected during RelayRun() :_VYDRelay_HTTPServer_BindAddressList (\"bogus\") "
       "names no address to listen on: correct it, or empty it to listen on every address.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory root;
    Seed(root, std::string(kServerStoragePath) + kClientStoragePath);
    c.spoil(root);
    const FinishedRelay relay = RunRelayToEnd({"-d"}, root.Path());
    std::string error = c.error;
    for (std::size_t at; (at = error.find("{root}")) != std::string::npos;) {
      error.replace(at, 6, root.Path());
    }
    EXPECT_EQ(relay.status, 2);
    EXPECT_EQ(relay.error, error);
    EXPECT_EQ(std::filesystem::exists(root.Path("CrashReports")), c.crashReport);
  }

  // A state root that does not exist: said before anything is made there.
  const std::string missing = scratch.Path("no-root");
  const ScopedEnvironment noRoot("VYD_ROOT", missing);
  const FinishedRelay relay = RunRelayToEnd({"-d"}, scratch.Path());
  EXPECT_EQ(relay.status, 2);
  EXPECT_EQ(relay.error,
            "The state root " + missing +
                " does not exist: make it and give it what the relay needs (README.md, "
                "\"Running as a service\"; for a trial, VYD_ROOT=" +
                missing +
                " build/tests/fakes/Masthead/SeedDevelopmentMasthead makes it with the "
                "development files), or run `make run`, which seeds the checkout's state/ and "
                "runs the relay on it.\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Where the server cannot listen, the console names the address and port, the system's words and
// the remedy at once, in one line, while the relay tries again; "socket may already be in use"
// comes only for a port that is. A list with a bad piece is named too, and the rest is listened on.
TEST_F(VYDRelayTest, ListenFailuresNameTheAddressAndTheRemedy) {
  const struct {
    const char* name;
    const char* bindAddresses;
    bool holdPort;
    std::vector<std::string> lines;  // "{port}" stands for the relay's port
    const char* absent;
  } cases[] = {
      {"port taken",
       "127.0.0.1",
       true,
       {"Unable to start http server: socket may already be in use on port {port}, next retry in "
        "30 seconds and every 30 seconds until it listens. Can't listen on address [127.0.0.1]: "
        "port {port} is taken by another program (Address already in use): stop it, or give this "
        "relay another port in _VYDRelay_HTTPServer_PortNumber."},
       nullptr},
      {"address of another machine",
       "198.51.100.1",
       false,
       {"Unable to start http server on port {port}, next retry in 30 seconds and every 30 "
        "seconds until it listens. Can't listen on address [198.51.100.1]: it is not an address "
        "of this machine (Cannot assign requested address): correct "
        "_VYDRelay_HTTPServer_BindAddressList, or empty it to listen on every address."},
       "may already be in use"},
      {"partly bad list",
       "127.0.0.1;bogus",
       false,
       {"Illegal binding-address specification: bogus",
        "_VYDRelay_HTTPServer_BindAddressList holds \"bogus\", which is no IP address: give this "
        "machine's addresses to listen on, separated by \";\" (such as 127.0.0.1;::1), or leave "
        "it empty to listen on every address.",
        "Listening on 127.0.0.1:{port} (HTTP and HTTPS)"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IPAddress documentation(UText<UTF8>("198.51.100.1"));
    const std::vector<IPAddress> own = MachineAddresses();
    if (std::string(c.bindAddresses) == "198.51.100.1" &&
        std::find(own.begin(), own.end(), documentation) != own.end()) {
      continue;  // this machine has the address that stands for another machine's
    }
    const ScratchDirectory root;
    Seed(root, std::string(kServerStoragePath) + kClientStoragePath);
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                         "BindAddressList", c.bindAddresses));
    const std::string port = Setting("HTTPServer", "PortNumber");
    HandleHolder holder;
    if (c.holdPort) {
      holder = HandleHolder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in address =
          IPv4SocketAddress("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
      ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
      ASSERT_EQ(::listen(holder.Get(), 1), 0);
    }
    std::string expected;
    for (std::string line : c.lines) {
      while (line.find("{port}") != std::string::npos) {
        line.replace(line.find("{port}"), 6, port);
      }
      expected += line + "\n";
    }
    RelayProcess relay({"-d"});
    ASSERT_TRUE(relay.ReadOutputUntil(expected)) << relay.Output();
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Finish(), 0);
    if (c.absent != nullptr) {
      EXPECT_THAT(relay.Output(), Not(HasSubstr(c.absent)));
    }
    const std::string log = ReadFile(root.Path("logfile.txt"));
    for (std::size_t at = 0, end; (end = expected.find('\n', at)) != std::string::npos;
         at = end + 1) {
      EXPECT_THAT(log, HasSubstr(" - " + expected.substr(at, end - at) + "\r\n"));
    }
  }
}

// Installed on a state root that cannot run it yet, the service is installed all the same, and the
// installation names each missing item; on a ready root it says nothing more.
TEST_F(VYDRelayTest, InstallNamesWhatTheStateRootLacks) {
  ScriptedSystemctl systemctl(scratch);
  FinishedRelay relay = RunRelayToEnd({"-i"}, scratch.Path());
  EXPECT_EQ(relay.status, 0);
  EXPECT_THAT(relay.output,
              StartsWith(std::string(kName) + " installed.\nThe state root " + scratch.Path() +
                         " is not ready for the service yet; "
                         "before it starts, give it:\n"));
  for (const char* item :
       {"- the relay's storage folder: the value \"StoragePath\" of the section "
        "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari Ruruvo\\GlobalOptions]",
        "- the local client's storage folder: the value \"StoragePath\" of the section "
        "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\GlobalOptions]",
        "- the deployment's trust anchors: the setting _VYDRelay_Cryptography_TrustAnchorsFile",
        "- the deployment's action-site masthead ActionSite.apmm, in the local client's storage "
        "folder\n",
        "SeedDevelopmentMasthead"}) {
    EXPECT_THAT(relay.output, HasSubstr(item));
  }
  EXPECT_FALSE(systemctl.Unit("VYDRelay.service").empty());

  // Seeded, but without its masthead.
  EXPECT_EQ(RunRelayToEnd({"-u"}, scratch.Path()).status, 0);
  Seed(std::string(kServerStoragePath) + kClientStoragePath);
  std::filesystem::remove(scratch.Path("client/ActionSite.apmm"));
  relay = RunRelayToEnd({"-i"}, scratch.Path());
  EXPECT_EQ(relay.status, 0);
  EXPECT_THAT(relay.output, HasSubstr("- the deployment's action-site masthead " +
                                      scratch.Path("client/ActionSite.apmm")));
  EXPECT_THAT(relay.output, Not(HasSubstr("StoragePath")));

  EXPECT_EQ(RunRelayToEnd({"-u"}, scratch.Path()).status, 0);
  SeedDevelopmentMasthead();
  relay = RunRelayToEnd({"-i"}, scratch.Path());
  EXPECT_EQ(relay.status, 0);
  EXPECT_EQ(relay.output, std::string(kName) + " installed.\n");
}

}  // namespace

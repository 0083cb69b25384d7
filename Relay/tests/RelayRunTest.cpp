#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Relay/RelayRunObserver.h"
#include "Relay/RelayService.h"
#include "Relay/StartRelayHTTPServer.h"
#include "Relay/RelayStopRequest.h"
#include "Relay/SystemStartProbes.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/FileListCharacterSet.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "Shared/Portable/Vantreel/OpenSSL/crypto_wrapper.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/Relay/TestKeyStorage.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

// The stop of the runs of this test process: the tests that stop a run run in a fresh process
// each, so a stop asked for never reaches another test's run.
RelayStopRequest& RunStop() {
  static RelayStopRequest* const stop = new RelayStopRequest();
  return *stop;
}

// A whole run's observer: each function, when set, is called at its point of the run, the
// registration list's before the gather state's, and that before the revocation store's.
struct RunHooks : RelayRunObserver {
  void (*registrations)(RelayRegistrationList& list) = nullptr;
  void (*gatherState)(GatherState& state) = nullptr;
  void (*revocations)(RevocationStore& store) = nullptr;
  void (*server)(HTTPServer& server) = nullptr;

  void SchedulerStarted(RelayRegistrationList& list, GatherState& state,
                        RevocationStore& store) override {
    if (registrations != nullptr) {
      registrations(list);
    }
    if (gatherState != nullptr) {
      gatherState(state);
    }
    if (revocations != nullptr) {
      revocations(store);
    }
  }
  void ServerBuilt(HTTPServer& built) override {
    if (server != nullptr) {
      server(built);
    }
  }
};

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The run's start probes in a test: the relay's own, but for what the test sets, handed to the
// foundation's starts as their attempt and probe.
struct TestStartProbes : SystemStartProbes {
  // The attempt of every socket start (null: the layer's own) and the wait between attempts
  // (none: the run's).
  SocketStartAttempt socketAttempt = nullptr;
  std::optional<std::int32_t> socketIntervalMilliseconds;
  // What checks the crypto library (null: the real check).
  CryptoLibraryProbe cryptoProbe = nullptr;
  // SQLite's answer (none: the library's own).
  std::optional<bool> sqliteThreadSafe;

  bool StartSockets(std::int32_t retries, std::int32_t intervalMilliseconds,
                    const std::function<bool()>& stopTest) override {
    return StartSocketSystem(retries, socketIntervalMilliseconds.value_or(intervalMilliseconds),
                             stopTest, socketAttempt != nullptr ? socketAttempt : &StartSocketLayer);
  }
  void StartCryptoLibrary(bool fipsRequested) override {
    InitializeOpenSSL(fipsRequested, std::nullopt,
                      cryptoProbe != nullptr ? cryptoProbe : &ProbeLinkedCryptoLibrary);
  }
  bool IsSQLiteThreadSafe() override {
    return sqliteThreadSafe.value_or(SystemStartProbes::IsSQLiteThreadSafe());
  }
};

// An answer's text without its "Date:" line, which may differ between two answers.
std::string WithoutDate(const std::string& answer) {
  const std::size_t date = answer.find("\r\nDate: ");
  return date == std::string::npos
             ? answer
             : answer.substr(0, date) + answer.substr(answer.find("\r\n", date + 2));
}

// The local client's storage folder, where start-up looks for the action-site masthead (there is
// none, so the relay starts outside FIPS mode), a plain password that start-up would protect, and
// a free port of the loopback address for a run that reaches its HTTP server.
bool SeedClientStoragePath() {
  ConfigurationString(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "")
      .Write("plain secret");
  if (!WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                std::to_string(FreePort())) ||
      !WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BindAddressList",
                                "127.0.0.1")) {
    return false;
  }
  return WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                  "StoragePath", "client");
}

// The storage paths as above, the relay's own ("server"), and the development masthead that a
// run's step 9 reads and verifies (seeding it starts the crypto library outside FIPS mode).
// A root's gather state with one site loaded from its inbox: ID 1 for "http://h/x/ext", committed
// at version 47 in its mirror folder (answered), last asked for in 2016.
std::string SeedLoadedSite(const ScratchDirectory& scratch) {
  const std::string inbox = scratch.Path("server/Mirror Server/inbox");
  const std::string folder =
      scratch.Path("server/wwwrootvyd/qzmirror/qzsites/enterprisemirror_1_47");
  std::filesystem::create_directories(inbox);
  std::filesystem::create_directories(folder);
  WriteFile(inbox + "/qzemapfile.xml",
            "<URLtoID NextID=\"2\"><UrlToIdPair ID=\"1\">http://h/x/ext</UrlToIdPair></URLtoID>");
  WriteFile(inbox + "/GatherState.xml",
            "<GatherStatus><SiteStatus SiteID=\"1\" CommittedLocation=\"" + folder +
                "\" CommittedVersion=\"47\" Status=\"GatherComplete\" "
                "LastRequestedTime=\"Sat, 05 Mar 2016 10:20:30 +0000\"></SiteStatus>"
                "</GatherStatus>");
  return folder;
}

bool SeedWholeRunRoot() {
  if (!SeedClientStoragePath() ||
      !WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                "StoragePath", "server")) {
    return false;
  }
  SeedDevelopmentMasthead();
  return true;
}

std::string KeyExchangePassword() {
  return ConfigurationString(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "")
      .Value()
      .StdString();
}

// The run callback in this process, ended early by a SQLite without thread safety. Its start-up
// sets the process's settings readers, file lists' character set and header size limit as the
// service's does; each test puts them back.
struct RelayRunTest : ::testing::Test {
  RelayRunTest() { probes.sqliteThreadSafe = false; }

  TestStartProbes probes;
  const ScopedOverride<PmfEncodingSources::EncodingSettingReader> reader{
      &PmfEncodingSources::InstallEncodingSettingReader, nullptr};
  const ScopedOverride<PmfEncodingSources::MastheadCharsetReader> mastheadReader{
      &PmfEncodingSources::InstallMastheadCharsetReader, nullptr};
  const ScopedOverride<std::string> fileListCharset{&InstallFileListCharacterSet, "US-ASCII"};
  const ScopedOverride<std::uint32_t> headerLimit{&SetHTTPHeaderSizeLimit, 0xFFFFFFFFu};
};

// A SQLite without thread safety ends the run before any component exists, with its own line, and
// the service's teardown still writes the log.
TEST_F(RelayRunTest, ThreadUnsafeSQLiteEndsTheRunWithItsLine) {
  ScratchDirectory scratch;
  ASSERT_TRUE(SeedClientStoragePath());
  RelayServiceRun(probes, RunStop());
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - SQLite threadsafe is disabled. Exiting.\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Error detected during RelayRun()")));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  EXPECT_FALSE(RunStop().IsRequested());
}

// The log file is the server settings' LogFilePath, under the state root when relative.
TEST_F(RelayRunTest, TheLogFileIsTheOneTheServerSettingsName) {
  ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "LogFilePath",
                                       "relay.log"));
  RelayServiceRun(probes, RunStop());
  EXPECT_THAT(ReadFile(scratch.Path("relay.log")),
              HasSubstr(" - Tarvok Relay version " + kProductVersion.StdString()));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("logfile.txt")));
}

// The hives are read for the log file's settings before the log runs: what cannot be read in them
// reaches the log file all the same, by file and line number and without the line's text.
TEST_F(RelayRunTest, UnreadableHiveLinesReachTheLogFile) {
  ScratchDirectory scratch;
  std::filesystem::create_directories(scratch.Path("registry"));
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\GlobalOptions]\n"
            "\"StoragePath\"=\"client\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\X]\n\"Password\"=\"secret\n");
  RelayServiceRun(probes, RunStop());
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - Registry file " + hive +
                             ", line 7: cannot be read; the line is kept and ignored\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A start-up that fails says why on stderr and exits with its own status, not with the 0 of a
// clean stop.
TEST_F(RelayRunTest, AFailedStartUpExitsWithItsOwnStatusAndSaysWhy) {
  ScratchDirectory scratch;
  ASSERT_TRUE(SeedClientStoragePath());
  const char* const arguments[] = {"VYDRelay", "-d"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = RunRelayService(2, arguments, probes);
  const std::string error = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(error, "SQLite threadsafe is disabled. Exiting.\n");
}

// Every SIGTERM and Ctrl-C calls the stop callback, also while the relay shuts down: the request is
// logged once, and the stop stays set.
TEST_F(RelayRunTest, AStopRequestIsLoggedOnce) {
  RecordingLogWriter log{{kCriticalChannel}};
  LogManager::Instance().Start();
  LogManager::Instance().AddWriter(log);
  RelayStopRequest stop;
  stop.Request();
  stop.Request();
  LogManager::Instance().Stop();
  LogManager::Instance().RemoveWriter(log);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("|VYD Relay received stop request")) << lines[0];
  EXPECT_TRUE(stop.IsRequested());
}

// The header size limit is set from its setting in KB before the run sequence starts; a setting
// whose bytes would not fit 32 bits means no limit instead of wrapping to a tiny one.
TEST_F(RelayRunTest, HeaderSizeLimitComesFromItsSettingInKilobytes) {
  const struct {
    const char* stored;
    std::uint32_t bytes;
  } kCases[] = {
      {nullptr, 819200},
      {"1", 1024},
      {"4194303", 4294966272u},
      {"4194304", 0xFFFFFFFFu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored != nullptr ? c.stored : "absent");
    ScratchDirectory scratch;
    ASSERT_TRUE(SeedClientStoragePath());
    if (c.stored != nullptr) {
      ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                           "HeadersSizeLimit", c.stored));
    }
    RelayServiceRun(probes, RunStop());
    EXPECT_EQ(HTTPHeaderSizeLimit(), c.bytes);
  }
}

std::atomic<int> socketAttempts{0};

std::int32_t RefusedSocketStart() {
  ++socketAttempts;
  return 111;
}

// A socket layer that never starts ends the run after its 25 attempts with the layer's status,
// before the crypto library or any setting is touched.
TEST_F(RelayRunTest, ASocketLayerThatNeverStartsEndsTheRunWithItsStatus) {
  ScratchDirectory scratch;
  ASSERT_TRUE(SeedClientStoragePath());
  socketAttempts = 0;
  probes.socketAttempt = &RefusedSocketStart;
  probes.socketIntervalMilliseconds = 1;
  RelayServiceRun(probes, RunStop());
  EXPECT_EQ(socketAttempts.load(), 25);
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - Failed Socket setup! Exiting.\r\n"));
  EXPECT_THAT(log.substr(log.find("Failed Socket setup")),
              HasSubstr(" - Error with error code 111\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("OpenSSL")));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  EXPECT_EQ(KeyExchangePassword(), "plain secret");
}

// Without the client's storage path the masthead cannot be found, which ends the run.
TEST_F(RelayRunTest, AMissingClientStoragePathEndsTheRunBeforeOpenSSL) {
  ScratchDirectory scratch;
  ASSERT_TRUE(SeedClientStoragePath());
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", ""));
  RelayServiceRun(probes, RunStop());
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - Client StoragePath Registry entry missing.\r\n"));
  EXPECT_THAT(log, HasSubstr(" - Unable to determine location of action masthead. Exiting.\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("SQLite")));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  EXPECT_EQ(KeyExchangePassword(), "plain secret");
}

// The content files' character set is the one the action-site masthead names, read before the
// crypto library starts and so with the signature ignored (here one the hierarchy never signed);
// the run callback names the one it resolved on "debug".
TEST_F(RelayRunTest, TheContentCharacterSetFollowsTheActionSiteMasthead) {
  ScratchDirectory scratch;
  ASSERT_TRUE(SeedClientStoragePath());
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Log", "Verbose", 1));
  std::filesystem::create_directories(scratch.Path("client"));
  WriteFile(scratch.Path("client/ActionSite.apmm"),
            SignedMastheadText(TestPKI::Instance().Stranger(), {},
                               DevelopmentMastheadHeaders() +
                                   "x-vyd-pmf-charset: windows-1252\r\n"
                                   "x-vyd-report-charset: UTF-8\r\n"));
  RelayServiceRun(probes, RunStop());
  EXPECT_THAT(ReadFile(scratch.Path("logfile.txt")),
              HasSubstr(" - PMF character set is windows-1252\r\n"));
}

// The stop event is process-wide and never reset, and OpenSSL starts once per process: the tests
// below run the service in a process of their own.

Event& FirstSocketAttempt() {
  static Event* const attempted = new Event;
  return *attempted;
}

std::int32_t SignalledRefusedSocketStart() {
  FirstSocketAttempt().Set();
  return 111;
}

// A stop asked for while the socket layer waits between its attempts ends them within a slice:
// long before the minute the wait would last, with room for a loaded machine's scheduling.
TEST_F(RelayRunTest, AStopDuringTheSocketAttemptsEndsThemAtOnce) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedClientStoragePath(), "seeded");
    TestStartProbes probes;
    probes.socketAttempt = &SignalledRefusedSocketStart;
    probes.socketIntervalMilliseconds = 60'000;
    probes.sqliteThreadSafe = false;
    std::atomic<std::int64_t> stoppedAt{0};
    std::thread stopper([&] {
      FirstSocketAttempt().Wait(kNoTimeLimit);
      stoppedAt = Clock::System().MonotonicMicroseconds();
      RunStop().Request();
    });
    RelayServiceRun(probes, RunStop());
    const std::int64_t took = Clock::System().MonotonicMicroseconds() - stoppedAt.load();
    stopper.join();
    checks.Expect(took < 10 * kMicrosecondsPerSecond,
                  "ended " + std::to_string(took) + " us after");
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    checks.Expect(log.find(" - Failed Socket setup! Exiting.\r\n") != std::string::npos &&
                      log.find(" - Stopped with error code 111\r\n") != std::string::npos,
                  "log: " + log);
    checks.Expect(KeyExchangePassword() == "plain secret", "the password stays plain");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// What the crypto library check stands in for: each failure that ends the run, with its lines.
struct CryptoFailureCase {
  const char* name;
  CryptoLibraryProbe probe;
  std::vector<std::string> lines;
};

void RunCryptoFailure(const CryptoFailureCase& c) {
  const auto body = [&c](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedClientStoragePath(), "seeded");
    TestStartProbes probes;
    probes.cryptoProbe = c.probe;
    probes.sqliteThreadSafe = false;
    RelayServiceRun(probes, RunStop());
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = log.find(" - " + line + "\r\n", at);
      checks.Expect(at != std::string::npos, "line in order: " + line + "\nlog: " + log);
    }
    checks.Expect(log.find("OpenSSL Initialized") == std::string::npos, "no start-up line");
    checks.Expect(log.find("shutting down") == std::string::npos, "no shut-down line");
    checks.Expect(KeyExchangePassword() == "plain secret", "the password stays plain");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

TEST_F(RelayRunTest, CryptoLibraryFailuresEndTheRunWithTheirLines) {
  const CryptoFailureCase cases[] = {
      {"FIPS switch failed",
       [](CryptoLibraryLoadResult&, bool, const std::string&) { throw VYD_FIPS_mode_set_Failed(); },
       {"class VYD_FIPS_mode_set_Failed", "Failed FIPS setup! Exiting."}},
      {"file missing",
       [](CryptoLibraryLoadResult&, bool, const std::string&) {
         throw FileNotFoundError(FileLocation("/opt/provider/fips.so"), 2);
       },
       {"Unable to initialize OpenSSL. File error \"class FileNotFoundError\" on "
        "\"/opt/provider/fips.so\" : \"No such file or directory (errno 2)\". "
        "Exiting."}},
      {"function missing",
       [](CryptoLibraryLoadResult& result, bool, const std::string&) {
         result.kind = CryptoLibraryLoadResult::kCryptoFunctionMissing;
         result.missingName = "EVP_sha256";
         result.libraryPath = "/lib/x";
       },
       {"Missing function 'EVP_sha256' in libVYDcrypto library."}},
      {"library missing",
       [](CryptoLibraryLoadResult& result, bool, const std::string&) {
         result.kind = CryptoLibraryLoadResult::kCryptoLibraryLoadFailed;
         result.libraryPath = "/lib/x";
         result.message = "LoadLibrary failed.";
       },
       {"Missing libVYDcrypto library."}},
  };
  for (const CryptoFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCryptoFailure(c);
  }
}

// A run to its end: asked to stop before it starts, it starts every step, waits for nothing and
// shuts down, saving the revocation store (nothing to save).
TEST_F(RelayRunTest, AWholeRunEndsWithItsLastLine) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedWholeRunRoot(), "seeded");
    TestStartProbes probes;
    RunStop().Request();
    RelayServiceRun(probes, RunStop());
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    checks.Expect(log.find(" - OpenSSL Initialized (Non-FIPS Mode)\r\n") != std::string::npos,
                  "log: " + log);
    const std::size_t signature = log.find(" - Signature Algorithms: sha256, sha1\r\n");
    checks.Expect(signature != std::string::npos &&
                      log.find(" - Download Algorithms: sha256, sha1\r\n", signature) !=
                          std::string::npos,
                  "the masthead's digests: " + log);
    checks.Expect(log.ends_with(" - VYD Relay shutting down\r\n"), "last line: " + log);
    checks.Expect(
        std::filesystem::is_directory(scratch.Path("server/Mirror Server/RevocationList")),
        "the revocation list's folder");
    checks.Expect(!std::filesystem::exists(
                      scratch.Path("server/Mirror Server/RevocationList/RevocationList.pem")),
                  "no file for an empty store");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// The report forwarding is made before the server starts: a forwarding buffer directory that
// cannot be made (a file holds its name) ends the run with the failure that names it, before any
// forwarder runs, and the run still ends.
TEST_F(RelayRunTest, AReportBufferThatCannotBeMadeEndsTheRunWithItsFailure) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedWholeRunRoot(), "seeded");
    std::filesystem::create_directories(scratch.Path("server/ZolverData/BufferDir"));
    WriteFile(scratch.Path("server/ZolverData/BufferDir/ForwardingBufferDir"), "not a folder");
    TestStartProbes probes;
    RunStop().Request();
    RelayServiceRun(probes, RunStop());
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    const std::size_t failure = log.find(" - Error detected during RelayRun() :");
    checks.Expect(failure != std::string::npos &&
                      log.find("ForwardingBufferDir", failure) != std::string::npos,
                  "log: " + log);
    checks.Expect(log.find("shutting down") == std::string::npos, "no shut-down line");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// Step 9 reads and verifies the action-site masthead: a root without one, or with one that no
// deployment signer signed, ends the run there, after the crypto library started, without the
// shut-down line.
TEST_F(RelayRunTest, AWholeRunWithoutAnAcceptedMastheadEndsAtItsLoad) {
  const struct {
    const char* name;
    bool write;
    const char* reason;
  } cases[] = {
      {"missing", false, "ActionSite.apmm"},
      {"signed outside the hierarchy", true, "NoAuthorizedSignature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = [&c](ChildChecks& checks) {
      ScratchDirectory scratch;
      checks.Expect(SeedClientStoragePath(), "seeded");
      checks.Expect(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo",
                                             "GlobalOptions", "StoragePath", "server"),
                    "server storage path");
      if (c.write) {
        SeedDevelopmentMasthead();
        WriteFile(scratch.Path("client/ActionSite.apmm"),
                  SignedMastheadText(TestPKI::Instance().Stranger(), {},
                                     DevelopmentMastheadHeaders()));
      }
      TestStartProbes probes;
      RelayServiceRun(probes, RunStop());
      const std::string log = ReadFile(scratch.Path("logfile.txt"));
      const std::size_t failure = log.find(" - Error detected during RelayRun() :");
      checks.Expect(log.find(" - OpenSSL Initialized (Non-FIPS Mode)\r\n") != std::string::npos &&
                        failure != std::string::npos &&
                        log.find(c.reason, failure) != std::string::npos,
                    "log: " + log);
      checks.Expect(log.find("Signature Algorithms") == std::string::npos, "no digests logged");
      checks.Expect(log.find("shutting down") == std::string::npos, "no shut-down line");
    };
    EXPECT_IN_FRESH_PROCESS(body);
  }
}

// An authenticating relay's server reads the masthead again for the certificates it trusts: a
// masthead that can no longer be read then (spoiled just before step 24) builds no server, and the
// run ends with the reader's failure.
TEST_F(RelayRunTest, AnAuthenticatingRunEndsWhenItsServerCannotReadTheMasthead) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedWholeRunRoot(), "seeded");
    const TestPKI& pki = TestPKI::Instance();
    const TestKeyStorage keys(scratch);
    keys.WriteCurrent(pki.Computer().certificate.Get(), pki.ClientCA().certificate.Get(),
                      pki.Computer().key.Get());
    checks.Expect(
        WriteConfigurationString(kClientSettings, "VYDRelay", "Comm", "Authenticating", "1"),
        "authenticating");
    TestStartProbes probes;
    RunHooks hooks;
    hooks.gatherState = [](GatherState&) {
      WriteFile(ActionSiteMastheadPath().Text().StdString(), "not a masthead\r\n");
    };
    static std::atomic<bool> built{false};
    hooks.server = [](HTTPServer&) { built = true; };
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    std::string readerText;
    try {
      MastheadRecord record;
      RevocationStore revocations;
      ReadMastheadFile(record, ActionSiteMastheadPath(), kActionSiteMastheadKinds, revocations);
    } catch (...) {
      readerText = DescribeCurrentException().Text().StdString();
    }
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    const std::size_t failure = log.find(" - Error detected during RelayRun() :");
    checks.Expect(!readerText.empty() && failure != std::string::npos &&
                      log.find(readerText, failure) != std::string::npos,
                  "the reader's text \"" + readerText + "\" in the log: " + log);
    checks.Expect(!built, "no server built");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// The run's gather state, once the hook has asked the parent for the loaded site's version.
std::atomic<GatherState*> runGatherState{nullptr};
std::atomic<bool> parentPollFailed{false};
std::promise<void>& GatherStateHooked() {
  static auto* const hooked = new std::promise<void>;
  return *hooked;
}

void AskForTheLoadedSite(GatherState& state) {
  state.GetParentSiteVersion("http://h/x/ext", false);
  const std::optional<SiteStatus> site = state.SiteStatusForTest(1);
  parentPollFailed = site.has_value() && site->ParentPollFailed;
  runGatherState = &state;
  GatherStateHooked().set_value();
}

// A site loaded from the inbox's files is asked for at its parent, which cannot answer (no parent
// is configured); a day on, the site clean forgets it with its folder. The stop event is process-wide
// and the clock is the process's, so this runs in a child process.
TEST_F(RelayRunTest, AWholeRunForgetsALoadedSiteWhoseParentCannotAnswer) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedWholeRunRoot(), "seeded");
    const std::string inbox = scratch.Path("server/Mirror Server/inbox");
    const std::string folder = SeedLoadedSite(scratch);
    // The fake clock would hold the upload manager's acknowledgement sleeps: a run without one.
    checks.Expect(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager", "ParentURL", ""),
                  "no upload manager");
    FakeClock clock;
    const ScopedClock installed(clock);
    TestStartProbes probes;
    RunHooks hooks;
    hooks.gatherState = &AskForTheLoadedSite;
    bool forgotten = false;
    std::thread driver([&] {
      if (GatherStateHooked().get_future().wait_for(std::chrono::minutes(1)) ==
          std::future_status::ready) {
        clock.Advance(24 * 3600 * kMicrosecondsPerSecond + kMicrosecondsPerSecond);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!forgotten && std::chrono::steady_clock::now() < deadline) {
          forgotten = !runGatherState.load()->SiteStatusForTest(1).has_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      RunStop().Request();
    });
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    driver.join();
    checks.Expect(parentPollFailed.load(), "the parent's poll failed");
    checks.Expect(forgotten, "the site clean forgot the site");
    checks.Expect(ReadFile(inbox + "/qzemapfile.xml").find("http://h/x/ext") == std::string::npos,
                  "the site map: " + ReadFile(inbox + "/qzemapfile.xml"));
    checks.Expect(!std::filesystem::exists(folder), "the site's folder is gone");
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// The parent's version of the loaded site, asked through the run's gather state.
std::atomic<std::uint32_t> parentVersion{0};
void AskTheParentForTheLoadedSite(GatherState& state) {
  parentVersion = state.GetParentSiteVersion("http://h/x/ext", false);
  RunStop().Request();
}

// The run's gather state asks the parent of "Server1" for a site's version with "-siteversion".
TEST_F(RelayRunTest, AWholeRunAsksTheParentForSiteVersions) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    FakeParentServer parent;
    parent.SetDefaultReply(FakeReply::Answer(200, "OK", "", {"x-vyd-siteversion: 48"}));
    checks.Expect(SeedWholeRunRoot(), "seeded");
    checks.Expect(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control",
                                           "Server1", UText<UTF8>(parent.URL(""))),
                  "Server1");
    SeedLoadedSite(scratch);
    TestStartProbes probes;
    RunHooks hooks;
    hooks.gatherState = &AskTheParentForTheLoadedSite;
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    checks.Expect(parentVersion.load() == 48,
                  "the parent's version: " + std::to_string(parentVersion.load()) + "; log: " +
                      ReadFile(scratch.Path("logfile.txt")));
    const std::vector<FakeRequest> requests = parent.Requests();
    checks.Expect(requests.size() == 1 &&
                      requests[0].RequestLine().starts_with(
                          "GET /cgi-bin/qzenterprise/vydgathermirror.exe/-siteversion?url=http"),
                  requests.empty() ? "no request" : requests[0].RequestLine());
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

std::atomic<std::uint16_t> relayPort{0};

Event& ServerBuilt() {
  static Event* const built = new Event;
  return *built;
}

// The relay serves its port from step 24 until the stop: a static file of a published folder under
// the web root, the action-site masthead at "masthead", and 404 for "/".
// The stop event is process-wide and never reset, so this runs in a child process.
TEST_F(RelayRunTest, TheRunServesItsPortUntilTheStop) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    checks.Expect(SeedWholeRunRoot(), "seeded");
    std::filesystem::create_directories(scratch.Path("server/wwwrootvyd/qzmirror"));
    WriteFile(scratch.Path("server/wwwrootvyd/qzmirror/hello.txt"), "hi\n");
    TestStartProbes probes;
    RunHooks hooks;
    hooks.server = [](HTTPServer& server) {
      relayPort = server.PortForTest();
      ServerBuilt().Set();
    };
    std::string file;
    std::string masthead;
    std::string root;
    std::string fileHead;
    std::string mastheadHead;
    std::thread client([&] {
      if (ServerBuilt().Wait(60 * kMicrosecondsPerSecond)) {
        const auto ask = [](const char* target, const char* method = "GET") {
          HandleHolder socket = ConnectTo("127.0.0.1", relayPort.load(), "127.0.0.2");
          const std::string request = std::string(method) + " " + target +
                                      " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
          ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
          std::string answer;
          char buffer[4096];
          ssize_t count;
          while ((count = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(count));
          }
          return answer;
        };
        file = ask("/qzmirror/hello.txt");
        masthead = ask("/masthead");
        root = ask("/");
        fileHead = ask("/qzmirror/hello.txt", "HEAD");
        mastheadHead = ask("/masthead", "HEAD");
      }
      RunStop().Request();
    });
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    client.join();
    checks.Expect(file.starts_with("HTTP/1.1 200 OK\r\n") && file.ends_with("\r\n\r\nhi\n"),
                  "the file: " + file);
    const std::string seeded = ReadFile(scratch.Path("client/ActionSite.apmm"));
    checks.Expect(masthead.starts_with("HTTP/1.1 200 OK\r\n") &&
                      masthead.find("Content-Length: " + std::to_string(seeded.size()) + "\r\n") !=
                          std::string::npos &&
                      masthead.ends_with("\r\n\r\n" + seeded),
                  "the masthead: " + masthead);
    checks.Expect(root.starts_with("HTTP/1.1 404 "), "the root: " + root);
    // A HEAD gets the GET's head, up to its blank line, and nothing after it.
    checks.Expect(WithoutDate(fileHead) == WithoutDate(file.substr(0, file.find("\r\n\r\n") + 4)),
                  "the file's head: " + fileHead);
    checks.Expect(mastheadHead == masthead.substr(0, masthead.find("\r\n\r\n") + 4),
                  "the masthead's head: " + mastheadHead);
    const std::string log = ReadFile(scratch.Path("logfile.txt"));
    checks.Expect(log.ends_with(" - VYD Relay shutting down\r\n"), "last line: " + log);
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// A child's download request travels up: the relay answers "InProcess", asks its parent for the
// target with its line, and once the parent has it fetches it from the parent's download mirror.
// The stop event is process-wide and never reset, so this runs in a child process.
TEST_F(RelayRunTest, AChildsDownloadRequestReachesTheParentAndItsMirror) {
  const auto body = [](ChildChecks& checks) {
    ScratchDirectory scratch;
    // The SHA-1 of "the download" (the crypto library starts with the run).
    const std::string hex = "d9d2c24a9e41425fc53456d860711ca4372a5b70";
    const std::string line = "aid=17,index=null,sha1=" + hex + ",size=12,url=http%3a%2f%2fh%2fd";
    const std::string mirrorLine = "GET /qzmirror/downloads/sha1/" + hex + " HTTP/1.1";
    FakeParentServer parent;
    parent.SetDefaultReply(FakeReply::Answer(404, "Not Found"));
    parent.SetResponder([hex](const FakeRequest& request) -> std::optional<FakeReply> {
      if (request.RequestLine() != "POST /DownloadRequest HTTP/1.1") {
        return std::nullopt;
      }
      return FakeReply::Answer(200, "OK",
                               "0\naid=17,index=null,sha1=" + hex + ",status=Available\n");
    });
    checks.Expect(SeedWholeRunRoot(), "seeded");
    checks.Expect(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control",
                                           "Server1", UText<UTF8>(parent.URL(""))),
                  "Server1");
    checks.Expect(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                           "InactiveLoopDelayMilliseconds", "100"),
                  "loop delay");
    // Nothing goes to the Internet: neither the connectivity test nor the download's own URL.
    checks.Expect(ClientSettings().SetString("_VYDGather_Download_CheckInternetFlag", "0"),
                  "internet flag");
    TestStartProbes probes;
    RunHooks hooks;
    hooks.server = [](HTTPServer& server) {
      relayPort = server.PortForTest();
      ServerBuilt().Set();
    };
    std::string answer;
    std::vector<FakeRequest> requests;
    std::thread child([&] {
      if (ServerBuilt().Wait(60 * kMicrosecondsPerSecond)) {
        HandleHolder socket = ConnectTo("127.0.0.1", relayPort.load(), "127.0.0.2");
        const std::string posted = "0\n" + line + "\n";
        const std::string request =
            "POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(posted.size()) + "\r\n\r\n" + posted;
        ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t count;
        while ((count = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0) {
          answer.append(buffer, static_cast<std::size_t>(count));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto mirrorAsked = [&] {
          requests = parent.Requests();
          return std::any_of(requests.begin(), requests.end(), [&](const FakeRequest& asked) {
            return asked.RequestLine() == mirrorLine;
          });
        };
        while (!mirrorAsked() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      RunStop().Request();
    });
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    child.join();
    checks.Expect(
        answer.starts_with("HTTP/1.1 200 OK\r\n") &&
            answer.ends_with("\r\n\r\n0\naid=17,index=null,sha1=" + hex + ",status=InProcess\n"),
        "the child's answer: " + answer);
    std::string asked;
    bool posted = false;
    bool fetched = false;
    for (const FakeRequest& request : requests) {
      asked += request.RequestLine() + "; ";
      posted = posted || (request.RequestLine() == "POST /DownloadRequest HTTP/1.1" &&
                          request.body == "0\n" + line + "\n");
      fetched = fetched || (request.RequestLine() == mirrorLine &&
                            request.Field("Range").value_or("") == "bytes=0-");
    }
    checks.Expect(posted, "the parent was asked with the target's line: " + asked);
    checks.Expect(fetched, "the parent's mirror was asked from byte 0: " + asked);
  };
  EXPECT_IN_FRESH_PROCESS(body);
}

// The state root shared by the two runs of the revocation test, and the files that the test wrote
// there: the test root and the client CA ("root.pem", "clientca.pem") and a CRL of the root that
// revokes the client CA ("revocation.crl", DER). Each process makes a test PKI of its own, so both
// runs read the one that the test made.
std::string sharedRoot;

// A state root that a test's child processes share (each run needs a process of its own, which
// runs the test's body again): the test's own process makes it and names it in the environment
// variable; a child finds it there.
class SharedRunRoot {
 public:
  explicit SharedRunRoot(const char* variable)
      : isParent_(std::getenv(variable) == nullptr),
        shared_(variable, isParent_ ? scratch_.Path() : std::string(std::getenv(variable))),
        path_(std::getenv(variable)) {}

  // True in the test's own process, which seeds the root.
  bool IsParent() const { return isParent_; }
  const std::string& Path() const { return path_; }

 private:
  ScratchDirectory scratch_;
  bool isParent_;
  ScopedEnvironment shared_;
  std::string path_;
};

AutoX509 SharedCertificate(const char* name) {
  return ReadCertificateFile(FileLocation(sharedRoot + "/" + name));
}

// Whether the run's revocation store says the root revoked the client CA.
bool IsClientCARevoked(RevocationStore& store) {
  return store.IsRevokedBy(SharedCertificate("clientca.pem").Get(),
                           SharedCertificate("root.pem").Get());
}

std::atomic<bool> mergedInRun{false};
std::atomic<bool> revokedAtStart{false};

// The revocation store outlives a run in its file: a CRL merged into one run's store is written
// at its stop, and the next run's store, loaded at its start, refuses the certificate it revokes.
// Each run needs a process of its own (the stop event is never reset), which runs this body
// again: both use the state root of the test's own process, named to them in the environment.
TEST_F(RelayRunTest, AMergedCRLIsSavedAtTheStopAndRevokesAtTheNextStart) {
  const SharedRunRoot root("RELAY_TEST_SHARED_ROOT");
  sharedRoot = root.Path();
  if (root.IsParent()) {
    const TestPKI& pki = TestPKI::Instance();
    WriteFile(sharedRoot + "/root.pem", CertificatePEM(pki.Root().certificate.Get()));
    WriteFile(sharedRoot + "/clientca.pem", CertificatePEM(pki.ClientCA().certificate.Get()));
    WriteFile(sharedRoot + "/revocation.crl",
              TestCRLBuilder(pki.Root()).Revoke(pki.ClientCA().certificate.Get()).BuildDER());
  }
  const std::string file = sharedRoot + "/server/Mirror Server/RevocationList/RevocationList.pem";

  const auto mergeAndStop = [](ChildChecks& checks) {
    const ScopedEnvironment state("VYD_ROOT", sharedRoot);
    checks.Expect(SeedWholeRunRoot(), "seeded");
    TestStartProbes probes;
    RunHooks hooks;
    hooks.revocations = [](RevocationStore& store) {
      const AutoX509 root = SharedCertificate("root.pem");
      const AutoX509Stack issuers = TestPKI::Stack({root.Get()});
      const AutoX509_CRL crl = CRLFromDER(ReadFile(sharedRoot + "/revocation.crl"));
      store.AddCRL(crl.Get(), issuers.Get());
      mergedInRun = IsClientCARevoked(store);
    };
    hooks.server = [](HTTPServer&) { RunStop().Request(); };
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    checks.Expect(mergedInRun, "merged");
  };
  EXPECT_IN_FRESH_PROCESS(mergeAndStop);
  ASSERT_TRUE(std::filesystem::exists(file));

  const auto start = [](ChildChecks& checks) {
    const ScopedEnvironment state("VYD_ROOT", sharedRoot);
    TestStartProbes probes;
    RunHooks hooks;
    hooks.revocations = [](RevocationStore& store) { revokedAtStart = IsClientCARevoked(store); };
    hooks.server = [](HTTPServer&) { RunStop().Request(); };
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    checks.Expect(revokedAtStart, "revoked at the next start");
  };
  EXPECT_IN_FRESH_PROCESS(start);
}

// A registration made on the run's list after its last commit is in the file once the relay has
// stopped: the list commits from its destructor, after the scheduler stopped. The stop event is
// process-wide and never reset, so this runs in a child process.
TEST(RelayRunRegistrationTest, ARegistrationOfTheRunIsInTheFileAfterTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const ScratchDirectory scratch;
        SeedWholeRunRoot();
        TestStartProbes probes;
        RunHooks hooks;
        hooks.registrations = [](RelayRegistrationList& list) {
          RegistrationRequest request;
          request.computerID = 100;
          list.Register(request, IPAddress(UText<UTF8>("10.0.0.100")));
          RunStop().Request();
        };
        RelayServiceRun(probes, RunStop(), nullptr, &hooks);
        SQLite::Database database =
            SQLite::OpenDatabase(ClientRegisterSettings().RegistrationDatabaseLocation(),
                                 kNoTimeLimit, UncountedTestRoom());
        SQLite::Statement query = SQLite::Prepare(
            database, "select ComputerID || ' ' || IPAddress from COMPUTER_REGISTRATIONS");
        const bool stored = query.Step() == SQLite::kRow &&
                            std::string(SQLite::ColumnText(query, 0)) == "100 10.0.0.100" &&
                            query.Step() == SQLite::kDone;
        std::_Exit(stored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string cacheRunRoot;
FakeClock* cacheRunClock = nullptr;

// The rows of FILES in "DownloadCache.db" under the root, each as its six columns joined by "|".
std::vector<std::string> DownloadCacheRows(const std::string& root) {
  const std::string path = root + "/server/Mirror Server/config/DownloadCache.db";
  std::vector<std::string> rows;
  if (!std::filesystem::exists(path)) {
    return rows;
  }
  SQLite::Database database =
      SQLite::OpenDatabase(FileLocation(path.c_str()), kNoTimeLimit, UncountedTestRoom());
  SQLite::Statement query = SQLite::Prepare(
      database, "select Path, SHA1, SHA256, Size, LastIndexed, LastAccessed from FILES");
  while (query.Step() == SQLite::kRow) {
    std::string row;
    for (int column = 0; column < 6; ++column) {
      row += std::string(SQLite::ColumnText(query, column)) + "|";
    }
    rows.push_back(row);
  }
  return rows;
}

// The run indexes a file of the download cache folder once its synchronisation is due, and a
// second run finds it in "DownloadCache.db" without touching its row. The stop event is
// process-wide and never reset, so each run is a child process.
TEST_F(RelayRunTest, TheDownloadCacheIndexesItsFolderAndAnotherRunKeepsTheRow) {
  const SharedRunRoot root("RELAY_TEST_CACHE_ROOT");
  cacheRunRoot = root.Path();
  if (root.IsParent()) {
    const std::string folder = cacheRunRoot + "/server/wwwrootvyd/qzmirror/downloads/sha1";
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/notes.bin", "cached");
  }

  const auto run = [](ChildChecks& checks) {
    const ScopedEnvironment state("VYD_ROOT", cacheRunRoot);
    checks.Expect(SeedWholeRunRoot(), "seeded");
    // The fake clock would hold the upload manager's acknowledgement sleeps: a run without one.
    checks.Expect(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager", "ParentURL", ""),
                  "no upload manager");
    FakeClock clock;
    cacheRunClock = &clock;
    // The second run comes a day later: hashing the file again would move its LastAccessed.
    if (!DownloadCacheRows(cacheRunRoot).empty()) {
      clock.Advance(kMicrosecondsPerDay);
    }
    const ScopedClock installed(clock);
    TestStartProbes probes;
    RunHooks hooks;
    hooks.server = [](HTTPServer&) {
      // Past the synchronisation (30 s) and the commit (1 min); the row shows the commit ran.
      cacheRunClock->Advance(61 * kMicrosecondsPerSecond);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (DownloadCacheRows(cacheRunRoot).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      RunStop().Request();
    };
    RelayServiceRun(probes, RunStop(), nullptr, &hooks);
    const std::vector<std::string> rows = DownloadCacheRows(cacheRunRoot);
    const std::string expected =
        cacheRunRoot + "/server/wwwrootvyd/qzmirror/downloads/sha1/notes.bin|" +
        HashBytes(DigestForNID(kSHA1NID), "cached").ToHexStdString() + "|" +
        HashBytes(DigestForNID(kSHA256NID), "cached").ToHexStdString() + "|6|";
    checks.Expect(rows.size() == 1 && rows[0].rfind(expected, 0) == 0,
                  "one row of the file: " + (rows.empty() ? std::string() : rows[0]));
  };
  EXPECT_IN_FRESH_PROCESS(run);
  const std::vector<std::string> first = DownloadCacheRows(cacheRunRoot);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_IN_FRESH_PROCESS(run);
  EXPECT_EQ(DownloadCacheRows(cacheRunRoot), first);
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/RelayService.h"
#include "Relay/StopEvent.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool ThreadUnsafe() { return false; }

// The run callback in this process, ended early by a SQLite without thread safety. Its start-up
// sets the process's character-set names, settings reader and header size limit as the service's
// does; each test puts them back.
struct RelayRunTest : ::testing::Test {
  const ScopedOverride<SQLiteThreadSafetyProbe> unsafe{&SetSQLiteThreadSafetyProbeForTest,
                                                       &ThreadUnsafe};
  const ScopedOverride<PmfEncodingSources::EncodingSettingReader> reader{
      &PmfEncodingSources::InstallEncodingSettingReader, nullptr};
  const ScopedOverride<CharacterSetNamesForTest> names{&ExchangeCharacterSetNamesForTest, {}};
  const ScopedOverride<std::uint32_t> headerLimit{&SetHTTPHeaderSizeLimit, 0xFFFFFFFFu};
};

// A SQLite without thread safety ends the run before any component exists, with its own line, and
// the service's teardown still writes the log.
TEST_F(RelayRunTest, ThreadUnsafeSQLiteEndsTheRunWithItsLine) {
  ScratchDirectory scratch;
  RelayServiceRun();
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - SQLite threadsafe is disabled. Exiting.\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Error detected during RelayRun()")));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  EXPECT_FALSE(IsStopRequested());
}

// The hives are read for the log file's settings before the log runs: what cannot be read in them
// reaches the log file all the same, by file and line number and without the line's text.
TEST_F(RelayRunTest, UnreadableHiveLinesReachTheLogFile) {
  ScratchDirectory scratch;
  std::filesystem::create_directories(scratch.Path("registry"));
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  WriteFile(hive,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\X]\n\"Password\"=\"secret\n");
  RelayServiceRun();
  const std::string log = ReadFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - Registry file " + hive +
                             ", line 4: cannot be read; the line is kept and ignored\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A start-up that fails says why on stderr and exits with its own status, not with the 1 of a
// clean stop.
TEST_F(RelayRunTest, AFailedStartUpExitsWithItsOwnStatusAndSaysWhy) {
  ScratchDirectory scratch;
  const char* const arguments[] = {"VYDRelay", "-d"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = RunRelayService(2, arguments);
  const std::string error = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(error, "SQLite threadsafe is disabled. Exiting.\n");
}

// Every SIGTERM and Ctrl-C calls the stop callback, also while the relay shuts down: the request is
// logged once. The stop event is process-wide and never reset, so this runs in a child process.
TEST_F(RelayRunTest, AStopRequestIsLoggedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordingLogWriter log{{kCriticalChannel}};
        LogManager::Instance().Start();
        LogManager::Instance().AddWriter(log);
        RelayServiceStop();
        RelayServiceStop();
        LogManager::Instance().Stop();
        LogManager::Instance().RemoveWriter(log);
        const std::vector<std::string> lines = log.Lines();
        const bool once =
            lines.size() == 1 && lines[0].ends_with("|VYD Relay received stop request");
        std::_Exit(once && IsStopRequested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
    if (c.stored != nullptr) {
      ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                           "HeadersSizeLimit", c.stored));
    }
    RelayServiceRun();
    EXPECT_EQ(HTTPHeaderSizeLimit(), c.bytes);
  }
}

// A registration made on the run's list after its last commit is in the file once the relay has
// stopped: the list commits from its destructor, after the scheduler stopped. The stop event is
// process-wide and never reset, so this runs in a child process.
TEST(RelayRunRegistrationTest, ARegistrationOfTheRunIsInTheFileAfterTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const ScratchDirectory scratch;
        WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                 "StoragePath", "server");
        SetRegistrationListHookForTest([](RelayRegistrationList& list) {
          RegistrationRequest request;
          request.computerID = 100;
          list.Register(request, IPAddress(UText<UTF8>("10.0.0.100")));
          RelayServiceStop();
        });
        RelayServiceRun();
        SQLite::Database database = SQLite::OpenDatabase(
            ClientRegisterSettings().RegistrationDatabaseLocation(), kNoTimeLimit);
        SQLite::Statement query = SQLite::Prepare(
            database, "select ComputerID || ' ' || IPAddress from COMPUTER_REGISTRATIONS");
        const bool stored = query.Step() == SQLite::kRow &&
                            std::string(SQLite::ColumnText(query, 0)) == "100 10.0.0.100" &&
                            query.Step() == SQLite::kDone;
        std::_Exit(stored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

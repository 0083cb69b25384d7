#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/RelayService.h"
#include "Relay/StopEvent.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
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
      ASSERT_TRUE(
          WriteConfigurationString(2, "VYDRelay", "HTTPServer", "HeadersSizeLimit", c.stored));
    }
    RelayServiceRun();
    EXPECT_EQ(HTTPHeaderSizeLimit(), c.bytes);
  }
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/RelayService.h"
#include "Relay/StopEvent.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/Files/tests/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The run callback in this process: a SQLite without thread safety ends the run before any
// component exists, with its own line, and the service's teardown still writes the log.
TEST(RelayRunTest, ThreadUnsafeSQLiteEndsTheRunWithItsLine) {
  ScratchDirectory scratch;
  SetSQLiteThreadSafetyProbeForTest([] { return false; });
  RelayServiceRun();
  SetSQLiteThreadSafetyProbeForTest(nullptr);
  const std::string log = ReadWholeFile(scratch.Path("logfile.txt"));
  EXPECT_THAT(log, HasSubstr(" - SQLite threadsafe is disabled. Exiting.\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Error detected during RelayRun()")));
  EXPECT_THAT(log, Not(HasSubstr("shutting down")));
  EXPECT_FALSE(IsStopRequested());
}

}  // namespace

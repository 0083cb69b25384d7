/*
 * Checks the logging statements as they pass through the process-wide LogManager: LogMessage,
 * which builds a line from its parts, LogLine, TimingScope, and the foundation's log once it is
 * routed there. The manager outlives each test, so the fixture starts it and adds a recording
 * writer before the test, and stops it and removes the writer afterwards. Indentation shows up as
 * blanks at the start of the recorded message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Logging/TimingScope.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Statements go to the process-wide manager; the writer takes the channels each test names.
// Time passes only when a test advances the clock.
struct LogMessageTest : ::testing::Test {
  FakeClock clock;
  // Must follow `clock`, which it refers to, so that it is destroyed first.
  const ScopedClock installed{clock};
  // Leaves out performance and audit-ssl, which the tests use as channels that are off.
  RecordingLogWriter writer{{kCriticalChannel, kDebugChannel, kTimingChannel}};
  void SetUp() override {
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(writer);
  }
  void TearDown() override {
    // One test has already stopped the manager by the time this runs, so a second Stop must do no
    // harm. The writer has to be removed before the fixture destroys it.
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(writer);
  }
  // Statements wait in the manager until a batch is written, hence the Flush. The writer keeps
  // earlier lines, so a later call returns those too.
  std::vector<std::string> Lines() {
    LogManager::Instance().Flush();
    return writer.Lines();
  }
};

TEST_F(LogMessageTest, StatementAppendsTextsAndNumbersInOrder) {
  ASSERT_TRUE(IsLogEnabled(kDebugChannel));
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // The largest 64-bit value would come out as -1 if it were converted as signed; a bool is
  // written as 1.
  LogMessage(kDebugChannel) << "DownloadCache: " << 42 << ' ' << -7 << ' ' << big << ' ' << true
                            << ' ' << std::string("end");
  EXPECT_THAT(Lines(), ElementsAre("debug||DownloadCache: 42 -7 18446744073709551615 1 end"));
}

TEST_F(LogMessageTest, DisabledChannelBuildsNothingAndStoppedManagerDropsAll) {
  EXPECT_FALSE(IsLogEnabled(kPerformanceChannel));
  LogLine(kPerformanceChannel, "dropped");
  // With the manager stopped even critical is off, although the writer is still registered.
  LogManager::Instance().Stop();
  EXPECT_FALSE(IsLogEnabled(kCriticalChannel));
  LogLine(kCriticalChannel, "dropped too");
  EXPECT_THAT(Lines(), IsEmpty());
}

// Entering and Exiting stand at the scope's indentation, lines inside two blanks deeper; the
// milliseconds are the elapsed microseconds divided by 1000, truncated.
TEST_F(LogMessageTest, TimingScopeIndentsItsLinesAndReportsTruncatedMilliseconds) {
  {
    TimingScope outer("MaybeCleanUpObsoleteDownloads");
    LogLine(kDebugChannel, "inner");
    {
      TimingScope nested("Nested");
      // The nested scope lasts 12,345 microseconds, logged as 12 ms. With the 999 added after it
      // the outer one lasts 13,344, logged as 13 ms.
      clock.Advance(12'345);
      LogLine(kDebugChannel, "deeper");
    }
    clock.Advance(999);
  }
  LogLine(kDebugChannel, "after");
  EXPECT_THAT(Lines(),
              ElementsAre("timing||Entering MaybeCleanUpObsoleteDownloads", "debug||  inner",
                          "timing||  Entering Nested", "debug||    deeper",
                          "timing||  Exiting Nested (12 ms)",
                          "timing||Exiting MaybeCleanUpObsoleteDownloads (13 ms)", "debug||after"));
}

TEST_F(LogMessageTest, ScopeUnderOneMillisecondReportsZeroAndTimingOffStillIndents) {
  {
    TimingScope scope("X");
    clock.Advance(999);
  }
  // Without the refresh after this the manager would still treat timing as enabled. The two lines
  // of scope X are already logged and still come out.
  writer.SetChannels({kDebugChannel});
  LogManager::Instance().RefreshChannelTable();
  {
    TimingScope scope("Y");
    LogLine(kDebugChannel, "inside");
  }
  EXPECT_THAT(Lines(),
              ElementsAre("timing||Entering X", "timing||Exiting X (0 ms)", "debug||  inside"));
}

TEST_F(LogMessageTest, ScopeLeftByAnExceptionRestoresTheIndentation) {
  try {
    TimingScope scope("Throws");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // A depth left behind would indent whatever this thread logs later, in other tests as well.
  EXPECT_EQ(LogIndentDepth(), 0u);
  LogLine(kDebugChannel, "flat");
  EXPECT_EQ(Lines().back(), "debug||flat");
}

TEST_F(LogMessageTest, FoundationLinesReachTheManagerOnceRouted) {
  const LogRecorder before;  // the foundation's lines go elsewhere until routed
  FoundationLog::Write(kCriticalChannel, "before routing");
  // From here on the foundation's questions and lines go to the manager. The line written before
  // isn't handed over later, so only the second one is expected.
  const ScopedOverride<FoundationLog::Functions> routed(&FoundationLog::Install,
                                                        FoundationLogThroughLogManager());
  EXPECT_TRUE(FoundationLog::IsEnabled(kDebugChannel));
  EXPECT_FALSE(FoundationLog::IsEnabled(kAuditSSLChannel));
  FoundationLog::Write(kCriticalChannel, "REQUIREMENT FAILURE: x");
  EXPECT_THAT(Lines(), ElementsAre("critical||REQUIREMENT FAILURE: x"));
}

}  // namespace

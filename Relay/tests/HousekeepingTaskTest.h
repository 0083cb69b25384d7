#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

// The relay's periodic housekeeping tasks on a real scheduler that reads its intervals from the
// settings of a scratch store. The scheduler's clock moves only when the test moves it (so its
// runs come in a known state); the process's clock, which CurrentTime reads, is another fake that
// stands still at kNow (and outlives the log's thread, which waits on it); the log records debug,
// critical and timing lines, the scheduler's failures included.
struct HousekeepingTaskTest : ::testing::Test {
  static constexpr std::int64_t kHour = kMicrosecondsPerHour;
  // 2026-03-01 00:00:00 UTC.
  static constexpr Time kNow = 1'772'323'200 * kMicrosecondsPerSecond;

  ScratchDirectory scratch;
  FakeClock wallClock{kNow + 400'000};
  ScopedClock installedClock{wallClock};
  LogManagerRecording log{kDebugChannel, kCriticalChannel, kTimingChannel};
  ScopedOverride<FoundationLog::Functions> foundationToLog{&FoundationLog::Install,
                                                           FoundationLogThroughLogManager()};
  FakeClock schedulerClock;
  const std::int64_t start = schedulerClock.MonotonicMicroseconds();
  TaskScheduler scheduler{schedulerClock};

  static void SetSetting(UText<UTF8> module, UText<UTF8> variable, UText<UTF8> value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", module, variable, value));
  }
  static std::string Setting(UText<UTF8> module, UText<UTF8> variable) {
    CopiedUString<UTF8> text;
    ReadConfigurationString(kClientSettings, "VYDRelay", module, variable, text);
    return text.Text().StdString();
  }
  // Runs the next due task and waits until the scheduler waits again: that run has ended.
  // Answers the monotonic time of its next deadline.
  std::int64_t RunNextTask() {
    schedulerClock.RunNext();
    return schedulerClock.WaitUntilWaiting();
  }
  // The logged messages that contain the text.
  std::vector<std::string> MessagesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& message : log.Messages()) {
      if (message.find(text) != std::string::npos) {
        found.push_back(message);
      }
    }
    return found;
  }
};

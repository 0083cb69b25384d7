#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/LogRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// A recorder made inside another takes the lines while it lives and gives them back; only the
// enabled channels are on and recorded; lines from other threads arrive too.
TEST(LogRecorderTest, NestedRecordersTakeTurnsAndRecordOnlyEnabledChannels) {
  const LogRecorder outer;
  FoundationLog::Write("debug", "one");
  {
    LogRecorder inner{kCriticalChannel};
    EXPECT_FALSE(FoundationLog::IsEnabled("debug"));
    FoundationLog::Write("debug", "dropped");
    std::thread([] { FoundationLog::Write("critical", "two"); }).join();
    EXPECT_EQ(inner.Lines(), Lines{"critical: two"});
    EXPECT_TRUE(inner.WaitForLineContaining("tw"));
    inner.EnableEveryChannel();
    FoundationLog::Write("debug", "three");
    EXPECT_EQ(inner.LinesOn(kDebugChannel), Lines{"three"});
  }
  EXPECT_TRUE(FoundationLog::IsEnabled("debug"));
  FoundationLog::Write("critical", "four");
  EXPECT_EQ(outer.Lines(), (Lines{"debug: one", "critical: four"}));
}

}  // namespace

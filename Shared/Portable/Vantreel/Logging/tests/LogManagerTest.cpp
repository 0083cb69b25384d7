#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A manager whose thread flushes only at Stop, so each test decides when batches happen.
struct LogManagerTest : ::testing::Test {
  LogManager manager{kNoTimeLimit};
  RecordingLogWriter critical{{"critical"}};
};

TEST_F(LogManagerTest, NothingIsEnabledBeforeStartOrAfterStopEvenWithWriters) {
  manager.AddWriter(critical);
  EXPECT_FALSE(manager.IsEnabled("critical"));
  manager.Start();
  EXPECT_TRUE(manager.IsEnabled("critical"));
  EXPECT_FALSE(manager.IsEnabled("debug"));
  manager.Stop();
  EXPECT_FALSE(manager.IsEnabled("critical"));
  manager.Start();
  EXPECT_TRUE(manager.IsEnabled("critical"));
  manager.Stop();
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, ChannelFirstAskedAfterAddWriterIsRoutedAtOnce) {
  manager.Start();
  manager.AddWriter(critical);
  RecordingLogWriter debug{{"debug"}};
  manager.AddWriter(debug);
  EXPECT_TRUE(manager.IsEnabled("debug"));
  manager.Write("debug", "first");
  manager.Flush();
  EXPECT_THAT(debug.Lines(), ElementsAre("debug||first"));
  EXPECT_THAT(critical.Lines(), IsEmpty());
  manager.RemoveWriter(debug);
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, ChangedFilterTakesEffectAtTheNextRefresh) {
  manager.Start();
  manager.AddWriter(critical);
  EXPECT_FALSE(manager.IsEnabled("debug"));
  critical.SetChannels({"critical", "debug"});
  EXPECT_FALSE(manager.IsEnabled("debug"));
  manager.RefreshChannelTable();
  EXPECT_TRUE(manager.IsEnabled("debug"));
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, WriterThatThrowsLosesThatBatchOnly) {
  RecordingLogWriter other{{"critical"}};
  manager.Start();
  manager.AddWriter(critical);
  manager.AddWriter(other);
  ASSERT_TRUE(manager.IsEnabled("critical"));
  manager.Write("critical", "lost");
  critical.FailNextBatch();
  manager.Flush();
  manager.Write("critical", "kept");
  manager.Flush();
  EXPECT_THAT(critical.Lines(), ElementsAre("critical||kept"));
  EXPECT_THAT(other.Lines(), ElementsAre("critical||lost", "critical||kept"));
  manager.RemoveWriter(other);
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, RemoveWriterDeliversItsPendingLinesFirst) {
  manager.Start();
  manager.AddWriter(critical);
  ASSERT_TRUE(manager.IsEnabled("critical"));
  manager.Write("critical", "one");
  manager.Write("critical", "two");
  manager.RemoveWriter(critical);
  EXPECT_THAT(critical.Batches(), ElementsAre(ElementsAre("critical||one", "critical||two")));
  manager.Write("critical", "after");
  manager.Flush();
  EXPECT_EQ(critical.Batches().size(), 1u);
}

// The Logging thread writes a last batch when stopped, in logging order, on its own named thread.
TEST_F(LogManagerTest, StopWritesTheLastBatchOnTheLoggingThread) {
  manager.Start();
  manager.AddWriter(critical);
  ASSERT_TRUE(manager.IsEnabled("critical"));
  for (const char* message : {"a", "b", "c"}) {
    manager.Write("critical", message);
  }
  manager.Stop();
  EXPECT_THAT(critical.Lines(), ElementsAre("critical||a", "critical||b", "critical||c"));
  EXPECT_THAT(critical.WritingThreads(), ElementsAre("Logging"));
  manager.RemoveWriter(critical);
}

// With a short period the thread delivers without being stopped.
TEST(LogManagerPeriodTest, LoggingThreadDeliversEachPeriod) {
  LogManager manager(1'000);
  RecordingLogWriter writer{{"critical"}};
  manager.Start();
  manager.AddWriter(writer);
  ASSERT_TRUE(manager.IsEnabled("critical"));
  manager.Write("critical", "tick");
  ASSERT_TRUE(writer.batchArrived.Wait(30 * kMicrosecondsPerSecond));
  EXPECT_THAT(writer.Lines(), ElementsAre("critical||tick"));
  manager.Stop();
  manager.RemoveWriter(writer);
}

}  // namespace

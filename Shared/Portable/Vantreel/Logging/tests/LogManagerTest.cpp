/*
 * Checks how the manager passes lines to its writers. A written line waits until Flush, Stop,
 * RemoveWriter or the Logging thread's period delivers it in a batch to the writers that accept
 * its channel. IsEnabled answers from a channel table, so a writer's changed filter shows only
 * after RefreshChannelTable. The recording writer keeps each line as "channel||message".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A manager whose thread flushes only at Stop, so each test decides when batches happen.
struct LogManagerTest : ::testing::Test {
  LogManager manager{kNoTimeLimit};
  // Declared after the manager and so destroyed before it: a test that adds this writer must
  // remove it again, or the manager would be left with a writer that is gone.
  RecordingLogWriter critical{{kCriticalChannel}};
};

TEST_F(LogManagerTest, NothingIsEnabledBeforeStartOrAfterStopEvenWithWriters) {
  manager.AddWriter(critical);
  EXPECT_FALSE(manager.IsEnabled(kCriticalChannel));
  manager.Start();
  EXPECT_TRUE(manager.IsEnabled(kCriticalChannel));
  EXPECT_FALSE(manager.IsEnabled(kDebugChannel));
  manager.Stop();
  EXPECT_FALSE(manager.IsEnabled(kCriticalChannel));
  // A second Start is enough to bring the channel back; the writer stays registered through Stop.
  manager.Start();
  EXPECT_TRUE(manager.IsEnabled(kCriticalChannel));
  manager.Stop();
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, ChannelFirstAskedAfterAddWriterIsRoutedAtOnce) {
  manager.Start();
  manager.AddWriter(critical);
  RecordingLogWriter debug{{kDebugChannel}};
  manager.AddWriter(debug);
  // The first question about this channel, asked once both writers are in; no refresh is needed
  // for them to count.
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  manager.Write(kDebugChannel, "first");
  manager.Flush();
  EXPECT_THAT(debug.Lines(), ElementsAre("debug||first"));
  EXPECT_THAT(critical.Lines(), IsEmpty());
  manager.RemoveWriter(debug);
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, ALineOnAChannelNeverAskedAboutStillReachesItsWriters) {
  manager.Start();
  RecordingLogWriter debug{{kDebugChannel}};
  manager.AddWriter(debug);
  // No IsEnabled call comes before this, so Write itself has to find the writers of the channel.
  manager.Write(kDebugChannel, "unasked");
  manager.Write(kAuditChannel, "accepted by no writer");
  manager.Flush();
  EXPECT_THAT(debug.Lines(), ElementsAre("debug||unasked"));
  manager.RemoveWriter(debug);
}

TEST_F(LogManagerTest, ChangedFilterTakesEffectAtTheNextRefresh) {
  manager.Start();
  manager.AddWriter(critical);
  // This puts a refusal for debug into the table; the same question after SetChannels still gets
  // it, until the refresh.
  EXPECT_FALSE(manager.IsEnabled(kDebugChannel));
  critical.SetChannels({kCriticalChannel, kDebugChannel});
  EXPECT_FALSE(manager.IsEnabled(kDebugChannel));
  manager.RefreshChannelTable();
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, WriterThatThrowsLosesThatBatchOnly) {
  RecordingLogWriter other{{kCriticalChannel}};
  manager.Start();
  manager.AddWriter(critical);
  manager.AddWriter(other);
  ASSERT_TRUE(manager.IsEnabled(kCriticalChannel));
  manager.Write(kCriticalChannel, "lost");
  critical.FailNextBatch();
  // The exception doesn't leave Flush. The failed batch isn't offered to this writer again, while
  // the other one receives it as usual.
  manager.Flush();
  manager.Write(kCriticalChannel, "kept");
  manager.Flush();
  EXPECT_THAT(critical.Lines(), ElementsAre("critical||kept"));
  EXPECT_THAT(other.Lines(), ElementsAre("critical||lost", "critical||kept"));
  manager.RemoveWriter(other);
  manager.RemoveWriter(critical);
}

TEST_F(LogManagerTest, RemoveWriterDeliversItsPendingLinesFirst) {
  manager.Start();
  manager.AddWriter(critical);
  ASSERT_TRUE(manager.IsEnabled(kCriticalChannel));
  manager.Write(kCriticalChannel, "one");
  manager.Write(kCriticalChannel, "two");
  // No Flush precedes this, so both lines are still waiting; they arrive as one batch before the
  // call returns.
  manager.RemoveWriter(critical);
  EXPECT_THAT(critical.Batches(), ElementsAre(ElementsAre("critical||one", "critical||two")));
  // The channel has no writer left, so the batch count checked below stays at 1.
  manager.Write(kCriticalChannel, "after");
  manager.Flush();
  EXPECT_EQ(critical.Batches().size(), 1u);
}

// The Logging thread writes a last batch when stopped, in logging order, on its own named thread.
TEST_F(LogManagerTest, StopWritesTheLastBatchOnTheLoggingThread) {
  manager.Start();
  manager.AddWriter(critical);
  ASSERT_TRUE(manager.IsEnabled(kCriticalChannel));
  for (const char* message : {"a", "b", "c"}) {
    manager.Write(kCriticalChannel, message);
  }
  manager.Stop();
  EXPECT_THAT(critical.Lines(), ElementsAre("critical||a", "critical||b", "critical||c"));
  EXPECT_THAT(critical.WritingThreads(), ElementsAre("Logging"));
  manager.RemoveWriter(critical);
}

// With a short period the thread delivers without being stopped.
TEST(LogManagerPeriodTest, LoggingThreadDeliversEachPeriod) {
  LogManager manager(1'000);
  RecordingLogWriter writer{{kCriticalChannel}};
  manager.Start();
  manager.AddWriter(writer);
  ASSERT_TRUE(manager.IsEnabled(kCriticalChannel));
  manager.Write(kCriticalChannel, "tick");
  // The long limit matters only to a failing run; otherwise the wait ends with the first batch.
  // The lines are compared before Stop, whose last batch would otherwise hide a thread that never
  // delivered on its own.
  ASSERT_TRUE(writer.batchArrived.Wait(30 * kMicrosecondsPerSecond));
  EXPECT_THAT(writer.Lines(), ElementsAre("critical||tick"));
  manager.Stop();
  manager.RemoveWriter(writer);
}

}  // namespace

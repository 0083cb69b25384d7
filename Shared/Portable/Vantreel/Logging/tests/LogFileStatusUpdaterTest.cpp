/*
 * Checks the log file's line format, its rotation into numbered slots and its recovery from a
 * failed move, using real files in a scratch directory. The fixture fixes the clock and the time
 * zone, so each line carries the same 31-character date and file sizes can be worked out exactly.
 * The rotation tests pick a size limit, write lines and compare what ends up in the log and in
 * slots such as relay.log_0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdaterLogWriter.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Wednesday, 5 June 2024, 12:03:07 UTC: 14:03:07 in central Europe's summer time.
constexpr std::int64_t kFixedWallClock = 1717588987LL * 1'000'000 + 250'000;

// Runs the body on a new thread, naming the thread first unless `name` is null. Callers read what
// the body wrote as soon as this returns, which relies on the Thread's destructor waiting for the
// body. The callable is declared before the thread so that it outlives it.
void OnNamedThread(const char* name, std::function<void()> body) {
  CallableFunction callable([&] {
    if (name != nullptr) {
      NameCurrentThread(name);
    }
    body();
  });
  const Thread thread(callable);
}

struct LogFileStatusUpdaterTest : ::testing::Test {
  ScratchDirectory scratch;
  FakeClock clock{kFixedWallClock};
  // Refers to `clock`, so it must be declared after it and is destroyed before it.
  const ScopedClock installed{clock};
  // A POSIX zone rule: one hour ahead of UTC, two from the last Sunday in March to the last Sunday
  // in October. Spelled out in full, it needs no zone database on the machine.
  const ScopedEnvironment zone{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  std::string Log(const std::string& name = "relay.log") { return ReadFile(scratch.Path(name)); }
  bool Exists(const std::string& name) { return std::filesystem::exists(scratch.Path(name)); }
};

// The fixed wall clock in the fixture's zone; its extra 250,000 microseconds don't show, as the
// date stops at whole seconds.
constexpr char kDate[] = "Wed, 05 Jun 2024 14:03:07 +0200";

// The whole line as the log file writer and the updater make it, from a named and an unnamed
// thread.
TEST_F(LogFileStatusUpdaterTest, LineHoldsLocalDateThreadNameIdAndMessageWithCRLF) {
  // A size limit of 0 turns rotation off; the last argument is the number of slots.
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 0, 10);
  LogFileStatusUpdaterLogWriter writer(updater, false, nullptr);
  std::uint32_t namedId = 0;
  std::uint32_t unnamedId = 0;
  LogLineList lines;
  OnNamedThread("PeriodicTasks", [&] {
    // Read on the new thread itself, because the line must hold the id of the thread that formats
    // it.
    namedId = CurrentThreadId();
    lines.push_back(writer.FormatLine(kCriticalChannel, "Error running task SiteClean: boom"));
  });
  OnNamedThread(nullptr, [&] {
    unnamedId = CurrentThreadId();
    lines.push_back(writer.FormatLine(kCriticalChannel, "x"));
  });
  // Runs on the test's thread, yet the file shows the names and ids of the other two: they are
  // fixed when FormatLine is called, not when the line is written.
  writer.WriteLines(lines);
  updater.WriteStatusLine("50%");
  // An unnamed thread leaves its name empty, hence the two blanks before its parenthesis. The
  // status line has no thread part at all.
  EXPECT_EQ(Log(), std::string(kDate) + " - PeriodicTasks (" + std::to_string(namedId) +
                       ") - Error running task SiteClean: boom\r\n" + kDate + " -  (" +
                       std::to_string(unnamedId) + ") - x\r\n" + "STATUS:" + kDate + " - 50%\r\n");
}

TEST_F(LogFileStatusUpdaterTest, EmptyPathSendsLinesToStandardError) {
  LogFileStatusUpdater updater(FileLocation(), 0, 10);
  CaptureStderr();
  updater.WriteLine("to stderr");
  updater.WriteStatusLine("status");
  EXPECT_EQ(GetCapturedStderr(),
            std::string(kDate) + " - to stderr\r\nSTATUS:" + kDate + " - status\r\n");
}

// Each line is 36 + message bytes long: with the limit 100 the second 60-byte line ends at 120.
TEST_F(LogFileStatusUpdaterTest, LineReachingTheLimitIsWrittenWholeThenTheFileRotates) {
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 100, 10);
  const std::string message(24, 'm');
  const std::string line = std::string(kDate) + " - " + message + "\r\n";
  ASSERT_EQ(line.size(), 60u);
  updater.WriteLines({CopiedUString<UTF8>(message)});
  EXPECT_FALSE(Exists("relay.log_0"));
  // The size is checked after each line, not after the batch: "next" belongs to the same batch as
  // the line that reached the limit, but lands in the new file.
  updater.WriteLines({CopiedUString<UTF8>(message), CopiedUString<UTF8>("next")});
  EXPECT_EQ(Log("relay.log_0"), line + line);
  EXPECT_EQ(Log(), std::string(kDate) + " - next\r\n");
}

TEST_F(LogFileStatusUpdaterTest, RotationLimitOneAlwaysReplacesSlotZero) {
  // With a limit of 1 byte each line reaches the limit by itself, so it is moved to a slot at once
  // and nothing is left in the log.
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 1, 1);
  for (const char* message : {"first", "second", "third"}) {
    updater.WriteLine(message);
  }
  EXPECT_EQ(Log("relay.log_0"), std::string(kDate) + " - third\r\n");
  EXPECT_FALSE(Exists("relay.log_1"));
  EXPECT_EQ(Log(), "");
}

TEST_F(LogFileStatusUpdaterTest, ZeroRotationLimitKeepsThePreviousOneAndZeroSizeNeverRotates) {
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 1, 2);
  // The 0 is ignored and the constructor's two slots stay: "a" goes to slot 0, "b" to slot 1, and
  // "c" back to slot 0, replacing "a".
  updater.SetRotationLimit(0);
  for (const char* message : {"a", "b", "c"}) {
    updater.WriteLine(message);
  }
  EXPECT_EQ(Log("relay.log_0"), std::string(kDate) + " - c\r\n");
  EXPECT_EQ(Log("relay.log_1"), std::string(kDate) + " - b\r\n");

  // Given 0 at construction, the updater rotates through the default number of slots.
  LogFileStatusUpdater defaulted(scratch.Location("short.log"), 1, 0);
  // Twelve rotations go past the default of ten slots, 0 to 9; a larger default would leave a slot
  // 10 behind.
  for (int i = 0; i < 12; ++i) {
    defaulted.WriteLine("x");
  }
  EXPECT_TRUE(Exists("short.log_9"));
  EXPECT_FALSE(Exists("short.log_10"));

  LogFileStatusUpdater unlimited(scratch.Location("big.log"), 0, 2);
  for (int i = 0; i < 50; ++i) {
    unlimited.WriteLine("grows");
  }
  EXPECT_FALSE(Exists("big.log_0"));
  // sizeof counts the NUL of kDate, hence the minus 1. A line has 31 + 3 + 5 + 2 = 41 bytes, 2050
  // for all fifty.
  EXPECT_EQ(Log("big.log").size(), 50u * (sizeof kDate - 1 + 3 + 5 + 2));
}

// The first rotation of an updater takes the first free slot from the counter's slot on, and
// continues after it; with every slot taken it replaces the oldest.
TEST_F(LogFileStatusUpdaterTest, FirstRotationTakesAFreeSlotOrElseTheOldest) {
  WriteFile(scratch.Path("relay.log_0"), "old 0");
  WriteFile(scratch.Path("relay.log_1"), "old 1");
  {
    // Slots 0 and 1 are taken, so the first rotation settles on 2 and the second goes on to 3. The
    // enclosing block ends this updater, since only a new one searches for its slot again.
    LogFileStatusUpdater updater(scratch.Location("relay.log"), 1, 4);
    updater.WriteLine("x");
    updater.WriteLine("y");
  }
  EXPECT_EQ(Log("relay.log_0"), "old 0");
  EXPECT_EQ(Log("relay.log_1"), "old 1");
  EXPECT_EQ(Log("relay.log_2"), std::string(kDate) + " - x\r\n");
  EXPECT_EQ(Log("relay.log_3"), std::string(kDate) + " - y\r\n");

  // Slots 1 and 3 tie as the oldest, and the lower number wins. The second rotation takes slot 2
  // merely because it follows 1, although slot 3 is older.
  FileItem(scratch.Location("relay.log_0")).SetLastWriteTime(3'000'000'000'000'000);
  FileItem(scratch.Location("relay.log_1")).SetLastWriteTime(1'000'000'000'000'000);
  FileItem(scratch.Location("relay.log_2")).SetLastWriteTime(2'000'000'000'000'000);
  FileItem(scratch.Location("relay.log_3")).SetLastWriteTime(1'000'000'000'000'000);
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 1, 4);
  updater.WriteLine("replaces 1");
  updater.WriteLine("then 2");
  EXPECT_EQ(Log("relay.log_1"), std::string(kDate) + " - replaces 1\r\n");
  EXPECT_EQ(Log("relay.log_2"), std::string(kDate) + " - then 2\r\n");
  EXPECT_EQ(Log("relay.log_3"), std::string(kDate) + " - y\r\n");
}

// A rotation whose move fails leaves the file closed; the following lines of that batch go to
// standard error, and the next batch opens the path again instead of losing the log for good.
TEST_F(LogFileStatusUpdaterTest, FailedRotationIsMendedByTheNextBatch) {
  // A directory with something in it stands where the slot file should go; a file can't be renamed
  // over it, so the move fails.
  std::filesystem::create_directories(scratch.Path("relay.log_0/blocker"));
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 100, 1);
  // The line comes to 36 + 80 = 116 bytes, enough to reach the limit of 100 and start the rotation
  // in mid-batch.
  const std::string filler(80, 'f');
  CaptureStderr();
  updater.WriteLines({CopiedUString<UTF8>(filler), CopiedUString<UTF8>("after failure")});
  const std::string duringFailure = GetCapturedStderr();
  EXPECT_THAT(duringFailure, HasSubstr(" - after failure\r\n"));
  EXPECT_EQ(Log(), std::string(kDate) + " - " + filler + "\r\n");

  std::filesystem::remove_all(scratch.Path("relay.log_0"));
  CaptureStderr();
  // The reopened file still holds its 116 bytes, so this line is added to them and the rotation
  // that failed before is now carried out. "fresh" then starts a new file.
  updater.WriteLines({CopiedUString<UTF8>("reopened")});
  updater.WriteLines({CopiedUString<UTF8>("fresh")});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(Log("relay.log_0"),
            std::string(kDate) + " - " + filler + "\r\n" + kDate + " - reopened\r\n");
  EXPECT_EQ(Log(), std::string(kDate) + " - fresh\r\n");
}

TEST_F(LogFileStatusUpdaterTest, ExistingFileIsContinuedAndCountsTowardsTheLimit) {
  WriteFile(scratch.Path("relay.log"), std::string(90, 'e'));
  // The 90 bytes already there and the line's 37 make 127, past the limit. Counting only its own
  // bytes, the updater would not rotate.
  LogFileStatusUpdater updater(scratch.Location("relay.log"), 100, 3);
  updater.WriteLine("z");
  EXPECT_EQ(Log("relay.log_0"), std::string(90, 'e') + kDate + " - z\r\n");
  EXPECT_EQ(Log(), "");
}

}  // namespace

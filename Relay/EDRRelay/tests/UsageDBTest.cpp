/*
 * Checks the usage database: traffic reported through Add gathers in memory, the first report of a
 * new minute commits it to PastHour and Counters, and full hours and days roll up into PastDay and
 * PastWeek. The fixture installs a fake clock, which a test must move before each call whose time
 * matters. Results are read from the database file through a separate connection, so a test sees
 * what was committed and not what is still pending.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Relay/EDRRelay/UsageDB.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

// 2024-06-05 00:00:00 UTC, and times of that day in seconds.
constexpr std::int64_t kDay0 = 1'717'545'600;
// Minutes may run past 59: At(0, 11, 69) is 12:09 of the first day, which lets a loop cross the
// hour.
constexpr std::int64_t At(int day, int hour, int minute, int second = 0) {
  return kDay0 + day * 86'400 + hour * 3'600 + minute * 60 + second;
}

class UsageDBTest : public ::testing::Test {
 protected:
  // The clock at that second of the test's day.
  void SetTime(std::int64_t seconds) { clock.SetWall(seconds * kMicrosecondsPerSecond); }
  // The clock is set before the construction because opening stamps StartTime and LastTime with
  // the current minute.
  std::unique_ptr<UsageDB> OpenAt(std::int64_t seconds) {
    SetTime(seconds);
    return std::make_unique<UsageDB>(path);
  }
  // The rows of a query, each as its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    // A new connection for each query sees committed rows alone; UsageDB's pending counts stay
    // invisible to it.
    SQLite::Database database = SQLite::OpenDatabase(path, kNoTimeLimit, UncountedTestRoom());
    SQLite::Statement query = SQLite::Prepare(database, sql);
    std::vector<std::string> rows;
    while (query.Step() == SQLite::kRow) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(query); ++column) {
        // Every column is read as an integer, so a query passed to Rows must select integers only.
        row += (column == 0 ? "" : "|") + std::to_string(SQLite::ColumnInt64(query, column));
      }
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> Table(const char* table) {
    return Rows(std::string("SELECT Timestamp, Conns, Upstream, Downstream FROM ") + table +
                " ORDER BY Timestamp");
  }
  std::int64_t Counter(const char* name) {
    const std::vector<std::string> rows =
        Rows(std::string("SELECT Value FROM Counters WHERE Name = '") + name + "'");
    // -1 stands for a counter that is missing or stored twice, which keeps it apart from a counter
    // of 0.
    return rows.size() == 1 ? std::stoll(rows[0]) : -1;
  }
  std::size_t Count(const char* table) {
    return static_cast<std::size_t>(
        std::stoll(Rows(std::string("SELECT count(*) FROM ") + table)[0]));
  }
  // Gives the same form as Rows: timestamp 60 with 3, 110 and 220 becomes "60|3|110|220".
  static std::string Row(std::int64_t timestamp, int conns, int up, int down) {
    return std::to_string(timestamp) + "|" + std::to_string(conns) + "|" + std::to_string(up) +
           "|" + std::to_string(down);
  }

  // The order matters: the path is taken from the scratch directory, and the installed clock
  // refers to the fake one, so both must be built after what they use and destroyed before it.
  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  FileLocation path = scratch.Location("Usage.db");
};

TEST_F(UsageDBTest, ANewDatabaseStartsAtItsMinute) {
  const auto usage = OpenAt(At(0, 10, 0, 25));
  EXPECT_TRUE(usage->IsOpen());
  // 10:00:25 is cut to its minute: 1,717,545,600 + 36,000 = 1,717,581,600.
  EXPECT_EQ(Counter("StartTime"), 1'717'581'600);
  EXPECT_EQ(Counter("LastTime"), 1'717'581'600);
  for (const char* name :
       {"ActiveConns", "TotalConns", "TotalBytesUpstream", "TotalBytesDownstream"}) {
    EXPECT_EQ(Counter(name), 0) << name;
  }
  for (const char* table : {"PastHour", "PastDay", "PastWeek"}) {
    EXPECT_EQ(Count(table), 0u) << table;
  }
}

// The first flush of a new minute commits what every flush since the last commit brought.
TEST_F(UsageDBTest, TheFirstFlushOfAMinuteCommitsIt) {
  const auto usage = OpenAt(At(0, 10, 0, 25));
  SetTime(At(0, 10, 0, 40));
  // The arguments are the reporting thread, its live tunnels, then the new connections and the
  // bytes up and down since its last report.
  usage->Add(0, 2, 2, 100, 200);
  // Still 10:00, the minute of the opening, so nothing is committed yet.
  EXPECT_EQ(Count("PastHour"), 0u);
  SetTime(At(0, 10, 1, 10));
  usage->Add(0, 1, 1, 10, 20);
  // The row carries the minute of the commit, 10:01, even for the traffic reported at 10:00:40: 2
  // + 1 connections, 100 + 10 bytes up, 200 + 20 down.
  EXPECT_EQ(Table("PastHour"), std::vector<std::string>{Row(1'717'581'660, 3, 110, 220)});
  EXPECT_EQ(Counter("LastTime"), 1'717'581'660);
  EXPECT_EQ(Counter("TotalConns"), 3);
  EXPECT_EQ(Counter("TotalBytesUpstream"), 110);
  EXPECT_EQ(Counter("TotalBytesDownstream"), 220);
  EXPECT_EQ(Counter("StartTime"), 1'717'581'600);
}

// Down from 10:30 to 12:10: the minutes of the last hour are filled in, and no more.
TEST_F(UsageDBTest, ARestartFillsInTheLastHour) {
  auto usage = OpenAt(At(0, 10, 29, 5));
  SetTime(At(0, 10, 30, 10));
  usage->Add(0, 1, 1, 1, 1);
  usage.reset();
  ASSERT_EQ(Table("PastHour"), std::vector<std::string>{Row(At(0, 10, 30), 1, 1, 1)});

  usage = OpenAt(At(0, 12, 10, 5));
  std::vector<std::string> expected;
  // Minutes 11 to 69 of hour 11 are 11:11 to 12:09, 59 rows. With 12:10 they make 60, and the row
  // of 10:30 is gone.
  for (int minute = 11; minute < 70; ++minute) {
    expected.push_back(Row(At(0, 11, minute), 0, 0, 0));
  }
  expected.push_back(Row(At(0, 12, 10), 0, 0, 0));
  EXPECT_EQ(Table("PastHour"), expected);
  EXPECT_EQ(Counter("LastTime"), At(0, 12, 10));
}

// The minute that opens the hour is part of the sum: the 10:59 row (1, 5, 6) and the 11:00 row (2,
// 7, 8) give the 11:00 row of PastDay (3, 12, 14). PastWeek stays empty because no midnight was
// passed.
TEST_F(UsageDBTest, TheFirstCommitOfAnHourRollsUpThePastHour) {
  const auto usage = OpenAt(At(0, 10, 58, 10));
  SetTime(At(0, 10, 59, 5));
  usage->Add(0, 1, 1, 5, 6);
  EXPECT_EQ(Count("PastDay"), 0u);
  SetTime(At(0, 11, 0, 5));
  usage->Add(0, 1, 2, 7, 8);
  EXPECT_EQ(Table("PastDay"), std::vector<std::string>{Row(At(0, 11, 0), 3, 12, 14)});
  EXPECT_EQ(Count("PastWeek"), 0u);
}

// The triggers keep the newest 60 minutes, 24 hours and 7 days, whatever was inserted.
TEST_F(UsageDBTest, RollingTablesKeepTheirNewestRows) {
  const auto usage = OpenAt(At(0, 10, 0, 25));
  SetTime(At(0, 11, 2, 5));
  usage->Add(0, 0, 1, 0, 0);
  // The commit at 11:02 covers 10:01 to 11:02, 62 minutes, of which the two oldest are dropped.
  EXPECT_EQ(Count("PastHour"), 60u);
  SetTime(At(0, 11, 3, 5));
  usage->Add(0, 0, 1, 0, 0);
  const std::vector<std::string> hour = Table("PastHour");
  ASSERT_EQ(hour.size(), 60u);
  // One more minute moves the window by one: 10:04 to 11:03 is again 60 rows.
  EXPECT_EQ(hour.front(), Row(At(0, 10, 4), 0, 0, 0));
  EXPECT_EQ(hour.back(), Row(At(0, 11, 3), 1, 0, 0));

  // Jumps of nine days and then one more fill the longer tables; the midnights of days 4 to 10 are
  // the seven that remain.
  SetTime(At(9, 10, 1, 5));
  usage->Add(0, 0, 0, 0, 0);
  SetTime(At(10, 10, 2, 5));
  usage->Add(0, 0, 0, 0, 0);
  EXPECT_EQ(Count("PastHour"), 60u);
  EXPECT_EQ(Count("PastDay"), 24u);
  const std::vector<std::string> week = Table("PastWeek");
  ASSERT_EQ(week.size(), 7u);
  EXPECT_EQ(week.front(), Row(At(4, 0, 0), 0, 0, 0));
  EXPECT_EQ(week.back(), Row(At(10, 0, 0), 0, 0, 0));
}

// Each thread's latest count of live tunnels counts once, however often it reported.
TEST_F(UsageDBTest, ActiveConnectionsSumEachThreadsLatestCount) {
  const auto usage = OpenAt(At(0, 10, 0, 25));
  const int seconds[] = {30, 35, 50, 55};
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 1 take turns and report 5 and 7 live tunnels twice each, all before the next
    // minute.
    SetTime(At(0, 10, 0, seconds[i]));
    usage->Add(i % 2, i % 2 == 0 ? 5 : 7, 0, 0, 0);
  }
  SetTime(At(0, 10, 1, 5));
  usage->Add(0, 5, 0, 0, 0);
  // 5 + 7, whereas adding up all five reports would give 29.
  EXPECT_EQ(Counter("ActiveConns"), 12);
}

// A stop within the minute of the last commit adds to that minute's row: no second row for it and
// no row for a minute that has not begun.
TEST_F(UsageDBTest, AStopWithinTheMinuteOfTheLastCommitAddsToItsRow) {
  auto usage = OpenAt(At(0, 10, 0, 25));
  SetTime(At(0, 10, 1, 5));
  usage->Add(0, 1, 1, 10, 20);
  SetTime(At(0, 10, 1, 30));
  // Left pending, since 10:01 was already committed at 10:01:05; the destructor has to write it.
  usage->Add(0, 1, 2, 1, 2);
  SetTime(At(0, 10, 1, 40));
  usage.reset();
  // The committed (1, 10, 20) and the pending (2, 1, 2) end in one row of 10:01.
  EXPECT_EQ(Table("PastHour"), std::vector<std::string>{Row(At(0, 10, 1), 3, 11, 22)});
  EXPECT_EQ(Counter("TotalConns"), 3);
  EXPECT_EQ(Counter("LastTime"), At(0, 10, 1));

  // A stop in a later minute writes that minute.
  usage = OpenAt(At(0, 10, 1, 50));
  // Nothing was added since the reopening, so the new minute gets a row of zeros and the 10:01 row
  // keeps its sums.
  SetTime(At(0, 10, 2, 10));
  usage.reset();
  EXPECT_EQ(Table("PastHour"),
            (std::vector<std::string>{Row(At(0, 10, 1), 3, 11, 22), Row(At(0, 10, 2), 0, 0, 0)}));
}

TEST_F(UsageDBTest, ADatabaseThatCannotOpenCountsNothing) {
  const LogRecorder log{kCriticalChannel};
  // A directory under the database's name makes the opening fail.
  ASSERT_EQ(::mkdir(scratch.Path("Usage.db").c_str(), 0700), 0);
  auto usage = OpenAt(At(0, 10, 0, 25));
  EXPECT_FALSE(usage->IsOpen());
  SetTime(At(0, 10, 5, 0));
  // Five minutes on, a working database would commit here; this one has to ignore the call.
  usage->Add(0, 1, 1, 1, 1);
  EXPECT_NO_THROW(usage.reset());
  const std::vector<std::string> lines = log.LinesOn(kCriticalChannel);
  // The failed opening is logged once, and neither Add nor the destructor adds a line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Exception while opening UsageDB: ", 0), 0u) << lines[0];
}

TEST_F(UsageDBTest, ACommitThatFailsClosesTheDatabase) {
  const LogRecorder log{kCriticalChannel};
  const auto usage = OpenAt(At(0, 10, 0, 25));
  ASSERT_TRUE(usage->IsOpen());
  {
    // The limit holds for this block alone, so that the commit at 10:01 runs into it and the later
    // queries and Add do not.
    const FileSizeLimit limit(1024);
    SetTime(At(0, 10, 1, 5));
    usage->Add(0, 1, 1, 1, 1);
  }
  EXPECT_FALSE(usage->IsOpen());
  const std::vector<std::string> lines = log.LinesOn(kCriticalChannel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Exception while updating UsageDB: ", 0), 0u) << lines[0];
  // The failed commit leaves no partial row behind.
  EXPECT_EQ(Count("PastHour"), 0u);
  SetTime(At(0, 10, 2, 5));
  // With the limit gone a write could succeed, so the count of 0 after this shows that the
  // database stays closed after a failure.
  usage->Add(0, 1, 1, 1, 1);
  EXPECT_EQ(Count("PastHour"), 0u);
}

}  // namespace

/*
 * Opens, closes and queries SQLite connections on real files in scratch folders, and pins what the
 * wrapper reports when something goes wrong. Most failures run in a lambda under SQLiteErrorOf,
 * and most of those compare the whole message, so the wording and the two-part error code are both
 * fixed. Leaks are found by comparing the process's descriptor count before and after. A
 * connection made as a temporary closes at the end of its statement, which is how several tests
 * prepare a database that the next open finds unused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/tests/SQLiteTestSupport.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"
#include "tests/fakes/WithoutFileAccessOverride.h"

namespace {

// Passed as the busy timeout, in microseconds.
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// A failed open names the file and closes its half-open handle: the descriptor count shows a leak.
TEST(DatabaseTest, OpenInMissingFolderRaisesAndLeavesNothingOpen) {
  ScratchDirectory scratch;
  // Counted once the scratch folder exists, so that whatever it may hold open is in both counts.
  const int before = OpenDescriptorCount();
  EXPECT_EQ(SQLiteErrorOf([&] {
              SQLite::OpenDatabase(scratch.Location("no/db.sqlite"), kNoLimit, UncountedTestRoom());
            }),
            "Cannot open the database " + scratch.Path("no/db.sqlite") +
                ": unable to open database file (SQLite error 0-14)");
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A database that may not be written fails its read-write open, named, instead of its first write
// ("attempt to write a readonly database" without a name); a read-only open still reads it.
TEST(DatabaseTest, AReadWriteOpenOfAFileThatMayNotBeWrittenNamesIt) {
  ScratchDirectory scratch;
  // The temporary connection closes at the semicolon, so no handle with write access is left when
  // the mode changes below.
  SQLite::Exec(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom()),
               "create table t(a)");
  ASSERT_EQ(::chmod(scratch.Path("db.sqlite").c_str(), 0444), 0);
  // Mode bits do not bind a privileged process such as root's, which could open the file for
  // writing in spite of 0444.
  const WithoutFileAccessOverride likeAnyAccount;
  const int before = OpenDescriptorCount();
  EXPECT_EQ(SQLiteErrorOf([&] {
              SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
            }),
            "Cannot open the database " + scratch.Path("db.sqlite") +
                ": attempt to write a readonly database (SQLite error 0-8)");
  EXPECT_EQ(OpenDescriptorCount(), before);
  // The table is empty, so a count of 0 rather than an error shows that the schema could be read.
  EXPECT_EQ(QueryInt64(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit,
                                            UncountedTestRoom(), SQLite::kOpenReadOnly),
                       "select count(*) from t"),
            0);
}

TEST(DatabaseTest, ReadOnlyModeNeitherCreatesNorWrites) {
  ScratchDirectory scratch;
  EXPECT_EQ(SQLiteErrorOf([&] {
              SQLite::OpenDatabase(scratch.Location("new.sqlite"), kNoLimit, UncountedTestRoom(),
                                   SQLite::kOpenReadOnly);
            }),
            "Cannot open the database " + scratch.Path("new.sqlite") +
                ": unable to open database file (SQLite error 0-14)");
  // The error alone would not rule out an empty file left behind.
  EXPECT_FALSE(scratch.Location("new.sqlite").Exists());

  // A read-write connection has to make the table first; the read-only one could not.
  SQLite::Exec(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom()),
               "create table t(a)");
  SQLite::Database readOnly = SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit,
                                                   UncountedTestRoom(), SQLite::kOpenReadOnly);
  try {
    SQLite::Exec(readOnly, "insert into t values (1)");
    // Reached only when Exec did not raise; without it a write that went through would pass
    // unnoticed.
    ADD_FAILURE() << "a read-only connection wrote";
  } catch (const SQLite::Error& error) {
    // The mask keeps the primary code, the low byte: 8 is SQLITE_READONLY, and an extended form
    // such as 264 (256 + 8) passes too.
    EXPECT_EQ(error.Code() & 0xFF, 8) << error.Message().StdString();
  }
}

// Reads the timeout back from SQLite. Microseconds are divided by 1000 and the fraction dropped:
// 1500000 gives 1500, and 999 gives 0, which means no waiting. The largest input would be
// 9223372036854775 milliseconds, more than the int SQLite takes, so it is capped at 2147483647.
TEST(DatabaseTest, BusyTimeoutIsMicrosecondsInWholeMilliseconds) {
  ScratchDirectory scratch;
  const struct {
    std::int64_t microseconds;
    std::int64_t milliseconds;
  } kCases[] = {{kNoLimit, 2147483647}, {1500000, 1500}, {999, 0}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.microseconds);
    // The timeout belongs to the connection and not to the file, so each case opens its own on the
    // same database.
    SQLite::Database database =
        SQLite::OpenDatabase(scratch.Location("db.sqlite"), c.microseconds, UncountedTestRoom());
    EXPECT_EQ(QueryInt64(database, "pragma busy_timeout"), c.milliseconds);
  }
}

// Without a busy handler a held lock is not waited for.
TEST(DatabaseTest, ZeroBusyTimeoutFailsAtOnceOnAHeldLock) {
  ScratchDirectory scratch;
  SQLite::Database holder =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
  SQLite::Exec(holder, "create table t(a)");
  SQLite::Database writer =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), 0, UncountedTestRoom());
  // An immediate transaction takes the write lock at its begin, so the holder needs no write of
  // its own to block the other connection.
  SQLite::Exec(holder, "begin immediate transaction");
  EXPECT_EQ(SQLiteErrorOf([&] { SQLite::Exec(writer, "insert into t values (1)"); }),
            "database is locked (SQLite error 0-5)");
  SQLite::Exec(holder, "commit transaction");
  // The same insert now succeeds, which shows that the lock alone made it fail.
  SQLite::Exec(writer, "insert into t values (1)");
}

TEST(DatabaseTest, SchemaTextListsTablesThenExplicitIndexes) {
  ScratchDirectory scratch;
  SQLite::Database database =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
  // A database without tables gives an empty text, not an error.
  EXPECT_EQ(SQLite::GetSchemaText(database), "");
  // The unique constraint makes an index of SQLite's own, which has no text and is left out.
  SQLite::Exec(database, "create table t(a unique); create index i on t(a)");
  // Created last but listed first: the tables come as b, t and not in the order they were made,
  // and the index follows them both. SQLite stores the opening keywords in upper case and the rest
  // as typed.
  SQLite::Exec(database, "create table b(x)");
  EXPECT_EQ(SQLite::GetSchemaText(database),
            "CREATE TABLE b(x);CREATE TABLE t(a unique);CREATE INDEX i on t(a);");
}

TEST(DatabaseTest, ScriptsRunEveryStatementAndReportRows) {
  ScratchDirectory scratch;
  SQLite::Database database =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
  SQLite::Exec(database,
               "create table t(a); insert into t values ('x'); insert into t values ('y')");
  std::string seen;
  // The callback is a plain function pointer, so the lambda may capture nothing and gets the
  // string through the argument. Returning 0 lets the rows go on; another value would abort the
  // query.
  SQLite::Exec(
      database, "select a from t order by a",
      [](void* argument, int, char** values, char**) noexcept {
        static_cast<std::string*>(argument)->append(values[0]);
        return 0;
      },
      &seen);
  EXPECT_EQ(seen, "xy");
  EXPECT_EQ(SQLiteErrorOf([&] { SQLite::Exec(database, "insert into nowhere values (1)"); }),
            "no such table: nowhere (SQLite error 0-1)");
}

// A destructor that raised would end the process; it logs instead, and the connection still goes
// once its statement is finalized.
TEST(DatabaseTest, CloseWithALiveStatementRaisesButTheDestructorOnlyLogs) {
  ScratchDirectory scratch;
  const int before = OpenDescriptorCount();
  {
    // Declared before the database so that it is destroyed after it: the statement must still be
    // alive when the connection is dropped.
    SQLite::Statement statement;
    SQLite::Database database =
        SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
    statement = SQLite::Prepare(database, "select 1");
    const std::string error = SQLiteErrorOf([&] { SQLite::CloseDatabase(database); });
    // Only the code is compared; the words before it are SQLite's own.
    EXPECT_TRUE(error.ends_with("(SQLite error 0-5)")) << error;
    // A failed close leaves the handle with its owner, so the move below still has a connection to
    // drop.
    EXPECT_FALSE(database.IsEmpty());

    std::vector<std::string> criticalLines;
    {
      // Lives only around the drop, so the one line expected below is the destructor's and not the
      // failed close's.
      const LogRecorder log;
      { SQLite::Database dropped = std::move(database); }
      criticalLines = log.LinesOn(kCriticalChannel);
    }
    ASSERT_EQ(criticalLines.size(), 1u);
    EXPECT_NE(criticalLines[0].find("(SQLite error 0-5)"), std::string::npos) << criticalLines[0];
  }
  // Taken after the outer block, whose end finalized the statement and so let SQLite finish the
  // deferred close.
  EXPECT_EQ(OpenDescriptorCount(), before);

  // The plain case: with no statement alive the close succeeds and empties the handle. Closing or
  // finalizing null does nothing.
  SQLite::Database database =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
  SQLite::CloseDatabase(database);
  EXPECT_TRUE(database.IsEmpty());
  EXPECT_NO_THROW(SQLite::CloseDatabase(nullptr));
  EXPECT_NO_THROW(SQLite::FinalizeStatement(nullptr));
}

// With the fallback on, "VERSION" in double quotes is a string; off, it is a column nobody has.
TEST(DatabaseTest, DoubleQuotedStringsCanBeSwitchedOff) {
  ScratchDirectory scratch;
  const SQLite::Database db =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom());
  SQLite::Exec(db, "create table t(NAME); insert into t values ('VERSION')");
  const char kLenient[] = "select NAME from t where NAME = \"VERSION\"";
  // Preparing is enough, since SQLite resolves names when it compiles a statement; nothing has to
  // be stepped.
  EXPECT_NO_THROW(SQLite::Prepare(db, kLenient));
  SQLite::SwitchOffDoubleQuotedStrings(db);
  EXPECT_EQ(SQLiteErrorOf([&] { SQLite::Prepare(db, kLenient); }),
            "no such column: VERSION (SQLite error 0-1)");
  // Single quotes always mean a string, so the switch leaves them alone.
  EXPECT_NO_THROW(SQLite::Prepare(db, "select NAME from t where NAME = 'VERSION'"));
}

// Connections used on several threads at once, as in the transaction tests, need a library built
// with its mutexes.
TEST(DatabaseTest, TheLibraryIsThreadSafe) { EXPECT_TRUE(SQLite::IsThreadSafe()); }

}  // namespace

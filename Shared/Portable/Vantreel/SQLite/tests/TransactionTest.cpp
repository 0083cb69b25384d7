/*
 * Checks how transactions begin, commit and roll back, and how connections to one file behave when
 * their locks collide. Two helpers hook into SQLite itself: one records the SQL a connection runs,
 * the other replaces the default VFS to signal that a connection has started to wait for a lock.
 * Declaration order matters throughout, since a transaction must end before its connection closes
 * and a connection must close before the VFS it was opened through goes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/SQLite/tests/SQLiteTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
// In microseconds, as OpenDatabase and the event's wait take it.
constexpr std::int64_t kFiveSeconds = 5000000;

// Records the SQL texts that a connection runs.
class StatementRecorder {
 public:
  // SQLite keeps this pointer until the destructor clears the trace, so the recorder must go
  // before its connection.
  explicit StatementRecorder(sqlite3* connection) : connection_(connection) {
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &Record, this);
  }
  ~StatementRecorder() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }

  // Empties the list as it returns it, so each check sees only what ran since the last one.
  std::vector<std::string> Take() { return std::exchange(texts_, {}); }

 private:
  // Called by SQLite as each statement starts, so the text is recorded even when the statement
  // then fails.
  static int Record(unsigned, void* self, void*, void* text) noexcept {
    static_cast<StatementRecorder*>(self)->texts_.push_back(static_cast<const char*>(text));
    return 0;
  }

  sqlite3* connection_;
  std::vector<std::string> texts_;
};

// The default file-system layer with its sleep reported: a connection opened while it is
// installed sets the event when its busy handler starts to wait.
class BusyWaitReporter {
 public:
  // Copies the default VFS before changing it, so everything but the name and the sleep works as
  // before. Registering with 1 makes the copy the default for connections opened from here on;
  // those already open keep theirs.
  BusyWaitReporter() : layer_(*sqlite3_vfs_find(nullptr)) {
    original_ = sqlite3_vfs_find(nullptr);
    layer_.zName = "busy-wait-reporter";
    layer_.pNext = nullptr;
    layer_.xSleep = &Sleep;
    waiting_ = &waiting;
    sqlite3_vfs_register(&layer_, 1);
  }
  // Makes the original the default again. Connections opened through the copy must be closed by
  // now, as they point to it.
  ~BusyWaitReporter() {
    sqlite3_vfs_unregister(&layer_);
    sqlite3_vfs_register(original_, 1);
    waiting_ = nullptr;
  }

  Event waiting;

 private:
  // Signals before it sleeps, so the waiting test can go on while the lock is still being waited
  // for. The real sleep gets its own VFS, not the copy.
  static int Sleep(sqlite3_vfs*, int microseconds) noexcept {
    waiting_->Set();
    return original_->xSleep(original_, microseconds);
  }

  // Static because Sleep is a plain function without access to the object; only one reporter can
  // be installed at a time.
  static inline sqlite3_vfs* original_ = nullptr;
  static inline Event* waiting_ = nullptr;
  sqlite3_vfs layer_;
};

class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest() : database_(Open(kNoLimit)) { SQLite::Exec(database_, "create table t(a)"); }

  SQLite::Database Open(std::int64_t busyTimeout) {
    return SQLite::OpenDatabase(scratch_.Location("db.sqlite"), busyTimeout, UncountedTestRoom());
  }
  std::int64_t Rows() { return QueryInt64(database_, "select count(*) from t"); }

  // Declared before the connection, whose opening in the constructor already uses the folder.
  ScratchDirectory scratch_;
  SQLite::Database database_;
};

// Kind 7 matches none of the three: no begin is sent, yet the transaction counts as active and
// still sends its rollback.
TEST_F(TransactionTest, KindsBeginWithTheirStatementsAndEndInRollbackUnlessCommitted) {
  const struct {
    int kind;
    std::vector<std::string> begin;
  } kCases[] = {{SQLite::kDeferredTransaction, {"begin deferred transaction"}},
                {SQLite::kImmediateTransaction, {"begin immediate transaction"}},
                {SQLite::kExclusiveTransaction, {"begin exclusive transaction"}},
                {7, {}}};
  StatementRecorder recorder(database_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    {
      SQLite::Transaction transaction(database_, c.kind);
      EXPECT_EQ(recorder.Take(), c.begin);
      EXPECT_TRUE(transaction.IsActive());
    }
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"rollback transaction"});
    // SQLite refuses a commit when no transaction is open, so the unknown kind skips this half.
    if (c.begin.empty()) {
      continue;
    }
    {
      SQLite::Transaction transaction(database_, c.kind);
      // Drops the begin text, already checked above, so that the commit stands alone.
      recorder.Take();
      transaction.Commit();
      EXPECT_EQ(recorder.Take(), std::vector<std::string>{"commit transaction"});
    }
    // After a commit the destructor sends nothing.
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{});
  }
}

TEST_F(TransactionTest, LeavingWithoutCommitUndoesTheWrites) {
  {
    SQLite::Transaction transaction(database_, SQLite::kImmediateTransaction);
    SQLite::Exec(database_, "insert into t values (1)");
  }
  EXPECT_EQ(Rows(), 0);
  {
    SQLite::Transaction transaction(database_, SQLite::kImmediateTransaction);
    SQLite::Exec(database_, "insert into t values (1)");
    transaction.Commit();
  }
  EXPECT_EQ(Rows(), 1);
}

// A reader with an open statement keeps the commit from taking the exclusive lock.
TEST_F(TransactionTest, AFailedCommitRaisesAndIsRolledBack) {
  SQLite::Exec(database_, "insert into t values (1)");
  SQLite::Database reader = Open(kNoLimit);
  SQLite::Statement reading = SQLite::Prepare(reader, "select a from t");
  // Stopped on a row, the statement keeps its shared lock until it is reset or finalized.
  ASSERT_EQ(reading.Step(), SQLite::kRow);
  {
    // With a timeout of 0 the commit fails at once instead of waiting for the reader.
    SQLite::Database writer = Open(0);
    SQLite::Transaction transaction(writer, SQLite::kImmediateTransaction);
    SQLite::Exec(writer, "insert into t values (2)");
    EXPECT_EQ(SQLiteErrorOf([&] { transaction.Commit(); }),
              "database is locked (SQLite error 0-5)");
    // The failed commit leaves the transaction open, so its destructor rolls it back, before the
    // writer declared above it closes.
    EXPECT_TRUE(transaction.IsActive());
  }
  // Finalizes the reader's statement and so releases its lock. The count of 1 is the row from
  // before; the writer's row is gone.
  reading = SQLite::Statement();
  EXPECT_EQ(Rows(), 1);
}

// A deferred transaction that has read cannot wait for the write lock: SQLite refuses at once
// rather than let two upgrading readers wait for each other.
TEST_F(TransactionTest, ADeferredReaderThatWritesFailsAtOnceBehindAnotherWriter) {
  SQLite::Database a = Open(kFiveSeconds);
  SQLite::Database b = Open(kFiveSeconds);
  SQLite::Transaction readFirst(a, SQLite::kDeferredTransaction);
  // The read gives this connection a shared lock, which the other's immediate transaction can be
  // taken beside; the write below then needs the lock the other holds.
  QueryInt64(a, "select count(*) from t");
  SQLite::Transaction writeFirst(b, SQLite::kImmediateTransaction);
  SQLite::Exec(b, "insert into t values (1)");

  Clock& clock = Clock::System();  // SQLite's busy waits take real time
  const std::int64_t start = clock.MonotonicMicroseconds();
  EXPECT_EQ(SQLiteErrorOf([&] { SQLite::Exec(a, "insert into t values (2)"); }),
            "database is locked (SQLite error 0-5)");
  // Far below the five-second timeout, so a failure that came only after waiting would not pass.
  EXPECT_LT(clock.MonotonicMicroseconds() - start, 2'000'000);
}

TEST_F(TransactionTest, ImmediateWritersWaitForEachOther) {
  // Opened before the reporter is installed, so only the other connection's wait can set the
  // event.
  SQLite::Database b = Open(kFiveSeconds);
  BusyWaitReporter reporter;
  SQLite::Database a = Open(kFiveSeconds);
  SQLite::Transaction first(b, SQLite::kImmediateTransaction);
  SQLite::Exec(b, "insert into t values (1)");

  std::string failure;
  std::thread second([&] {
    // An exception leaving the thread would end the process, so the message is kept and checked
    // after the join.
    try {
      SQLite::Transaction transaction(a, SQLite::kImmediateTransaction);
      QueryInt64(a, "select count(*) from t");
      SQLite::Exec(a, "insert into t values (2)");
      transaction.Commit();
    } catch (const SQLite::Error& error) {
      failure = error.Message().StdString();
    }
  });
  // The second writer is in its busy handler before the first commits.
  EXPECT_TRUE(reporter.waiting.Wait(kFiveSeconds));
  // Must come before the join: the second writer waits for this lock and would otherwise run into
  // its timeout.
  first.Commit();
  second.join();
  EXPECT_EQ(failure, "");
  // Both rows are there, so the second writer waited its turn and lost nothing.
  EXPECT_EQ(Rows(), 2);
}

}  // namespace

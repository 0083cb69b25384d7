#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/SQLite/tests/SQLiteTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// The failure of the room below, which the writer must see as it stands.
class RoomRefused : public std::runtime_error {
 public:
  RoomRefused() : std::runtime_error("no room left") {}
};

// A room of `limit` bytes that counts what it gave.
class LimitedRoom : public WriteRoom {
 public:
  explicit LimitedRoom(std::uint64_t limit) : limit_(limit) {}
  void Take(std::uint64_t bytes) override {
    if (bytes > limit_ - taken_) {
      throw RoomRefused();
    }
    taken_ += bytes;
  }
  std::uint64_t Taken() const noexcept { return taken_; }
  void SetLimit(std::uint64_t limit) noexcept { limit_ = limit; }

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
};

std::int64_t FileBytes(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

// Inserts `rows` blobs of 4,000 bytes in one transaction.
void InsertRows(sqlite3* database, int rows) {
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  SQLite::Statement insert = SQLite::Prepare(database, "insert into t values (zeroblob(4000))");
  for (int row = 0; row < rows; ++row) {
    insert.Step();
    insert.Reset();
  }
  transaction.Commit();
}

struct WriteRoomVFSTest : ::testing::Test {
  ScratchDirectory scratch;
  const std::string path = scratch.Path("db.sqlite");

  void SetUp() override {
    SQLite::Exec(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom()),
                 "create table t(b)");
  }
  std::int64_t Rows() {
    return QueryInt64(
        SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom()),
        "select count(*) from t");
  }
};

// Every byte the database file gains was taken first; a rewrite inside the file takes only what
// its journal adds, and the journal's room is asked again for each transaction.
TEST_F(WriteRoomVFSTest, AWriteTakesWhatItAddsToTheDatabaseAndItsJournal) {
  LimitedRoom room(UINT64_MAX);
  SQLite::Database database = SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, room);
  const std::int64_t before = FileBytes(path);
  InsertRows(database, 100);
  const std::int64_t grown = FileBytes(path) - before;
  EXPECT_GE(grown, 400'000);
  EXPECT_GE(room.Taken(), static_cast<std::uint64_t>(grown));
  // The journal holds the pages a transaction changes, at most those the file had before it.
  EXPECT_LE(room.Taken(), static_cast<std::uint64_t>(grown + before + 8192));

  const std::uint64_t afterInsert = room.Taken();
  SQLite::Exec(database, "update t set b = randomblob(4000) where rowid = 1");
  EXPECT_EQ(FileBytes(path) - before, grown);
  const std::uint64_t update = room.Taken() - afterInsert;
  EXPECT_GT(update, 0u);
  EXPECT_LT(update, 64'000u);
  SQLite::Exec(database, "update t set b = randomblob(4000) where rowid = 2");
  EXPECT_GT(room.Taken() - afterInsert, update);
}

// A file that shrank and grows again takes its regrowth: VACUUM cuts the file down to its rows, and
// the rows inserted afterwards are taken again, however long the file was before.
TEST_F(WriteRoomVFSTest, AFileThatShrankTakesItsRegrowth) {
  LimitedRoom room(UINT64_MAX);
  SQLite::Database database = SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, room);
  InsertRows(database, 100);
  SQLite::Exec(database, "delete from t");
  SQLite::Exec(database, "vacuum");
  const std::int64_t shrunk = FileBytes(path);
  ASSERT_LT(shrunk, 100'000);

  const std::uint64_t before = room.Taken();
  InsertRows(database, 100);
  const std::int64_t regrown = FileBytes(path) - shrunk;
  EXPECT_GE(regrown, 400'000);
  EXPECT_GE(room.Taken() - before, static_cast<std::uint64_t>(regrown));
}

// Straight through the database file's methods: a write takes only the bytes by which it passes
// the file's end (a gap before it included), and after a truncate the length is read again.
TEST_F(WriteRoomVFSTest, AWriteTakesWhatItAddsPastTheEndAndNoMore) {
  LimitedRoom room(UINT64_MAX);
  SQLite::Database database = SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, room);
  sqlite3_file* file = nullptr;
  ASSERT_EQ(sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  sqlite3_int64 length = 0;
  ASSERT_EQ(file->pMethods->xFileSize(file, &length), SQLITE_OK);
  ASSERT_GE(length, 4096);
  const std::string block(8192, '\0');
  // Offsets from the file's first length L; each step begins with a truncate to L + `truncateTo`
  // when it has one.
  struct Step {
    const char* name;
    std::optional<std::int64_t> truncateTo;
    std::int64_t offset;
    int bytes;
    std::uint64_t taken;
  };
  const Step steps[] = {
      {"InsideTheFile", std::nullopt, -length, 4096, 0},
      {"AcrossTheEnd", std::nullopt, -4096, 8192, 4096},
      {"PastAGap", std::nullopt, 8192, 4096, 8192},
      {"RegrowthAfterATruncate", 0, 0, 8192, 8192},
      {"AcrossTheEndAfterATruncate", -4096, -8192, 8192, 4096},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.truncateTo.has_value()) {
      ASSERT_EQ(file->pMethods->xTruncate(file, length + *step.truncateTo), SQLITE_OK);
    }
    const std::uint64_t before = room.Taken();
    ASSERT_EQ(file->pMethods->xWrite(file, block.data(), step.bytes, length + step.offset),
              SQLITE_OK);
    EXPECT_EQ(room.Taken() - before, step.taken);
  }
  ASSERT_EQ(file->pMethods->xTruncate(file, length), SQLITE_OK);
}

// A refusal fails the write with the room's own failure wherever it comes (a step, a page the
// cache spills, the commit), rolls the transaction back and leaves the file as it was; a write
// goes in once there is room again.
TEST_F(WriteRoomVFSTest, ARefusedWriteRaisesTheRoomsFailureAndLeavesTheDatabaseAsItWas) {
  // 200 rows fit the page cache and are written at the commit; 3,000 spill pages before it.
  const struct {
    std::uint64_t limit;
    int rows;
  } cases[] = {{0, 200}, {4096, 200}, {100'000, 200}, {300'000, 200}, {6'000'000, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::int64_t rows = Rows();
    const std::int64_t bytes = FileBytes(path);
    LimitedRoom room(c.limit);
    {
      SQLite::Database database =
          SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, room);
      EXPECT_THROW(InsertRows(database, c.rows), RoomRefused);
    }
    // As it was once the connection is closed, before anyone reads it again.
    EXPECT_EQ(FileBytes(path), bytes);
    EXPECT_EQ(FileBytes(path + "-journal"), -1);
    EXPECT_EQ(Rows(), rows);

    room.SetLimit(UINT64_MAX);
    InsertRows(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, room), 2);
    EXPECT_EQ(Rows(), rows + 2);
  }
}

// The relay's own state is written as before, and a reading connection asks nothing.
TEST_F(WriteRoomVFSTest, UncountedAndReadOnlyConnectionsTakeNothing) {
  InsertRows(SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, UncountedTestRoom()),
             10);
  LimitedRoom none(0);
  SQLite::Database reader =
      SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, none, SQLite::kOpenReadOnly);
  EXPECT_EQ(QueryInt64(reader, "select count(*) from t"), 10);
  EXPECT_EQ(none.Taken(), 0u);
}

// A connection that SQLite keeps after its owner went (a statement outlives it) counts no more:
// its room may be gone by the time the statement is finalized.
TEST_F(WriteRoomVFSTest, AConnectionLeftToSQLiteOutlivesItsRoom) {
  SQLite::Statement statement;
  {
    auto room = std::make_unique<LimitedRoom>(UINT64_MAX);
    SQLite::Database database =
        SQLite::OpenDatabase(scratch.Location("db.sqlite"), kNoLimit, *room);
    InsertRows(database, 1);
    statement = SQLite::Prepare(database, "select count(*) from t");
  }
  EXPECT_EQ(statement.Step(), SQLite::kRow);
  EXPECT_EQ(SQLite::ColumnInt64(statement, 0), 1);
  statement = SQLite::Statement();
  EXPECT_EQ(Rows(), 1);
}

}  // namespace

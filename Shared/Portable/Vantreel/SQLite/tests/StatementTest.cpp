/*
 * Checks prepared statements against a real database: how values are bound and read back, how
 * failures are reported, and how a statement is stepped, reset and run again. The fixture opens
 * one connection with a two-column table, and each test prepares its own statements on it. Binding
 * cases go through one helper that inserts a value and reads back its type and bytes, so a new
 * case is only a row in a table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/tests/SQLiteTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using namespace std::string_literals;

class StatementTest : public ::testing::Test {
 protected:
  StatementTest()
      : database_(SQLite::OpenDatabase(scratch_.Location("db.sqlite"),
                                       std::numeric_limits<std::int64_t>::max(),
                                       UncountedTestRoom())) {
    // The unique column gives the tests a constraint to break. Column b has no declared type, so
    // SQLite stores a value there as it was bound, without converting it.
    SQLite::Exec(database_, "create table t(a unique, b)");
  }

  // The type and the bytes of column b after the binder set parameter 1 of an insert.
  template <class Binder>
  std::pair<int, std::string> StoreAndReadBack(Binder bind) {
    // Each case inserts a = 1 again, which the unique constraint would refuse while the last row
    // is there.
    SQLite::Exec(database_, "delete from t");
    SQLite::Statement insert = SQLite::Prepare(database_, "insert into t(a, b) values (1, ?)");
    bind(insert);
    insert.Step();
    SQLite::Statement select = SQLite::Prepare(database_, "select b from t");
    select.Step();
    const ConstByteRange bytes = SQLite::ColumnBlob(select, 0);
    // The bytes are copied because the column's memory belongs to the statement, which is
    // finalized on return. An integer comes back as its decimal text; null and an empty blob both
    // give an empty string, so only the type tells them apart.
    return {SQLite::ColumnType(select, 0), std::string(bytes.begin, bytes.end)};
  }

  // Declared before the connection, so the folder exists when the database is opened and outlasts
  // its close.
  ScratchDirectory scratch_;
  SQLite::Database database_;
};

TEST_F(StatementTest, FailuresCarryTheExtendedCodeInTwoParts) {
  SQLite::Exec(database_, "insert into t(a) values (1)");
  SQLite::Statement insert = SQLite::Prepare(database_, "insert into t(a) values (1)");
  // The two parts are the high and low bytes of the extended code: 2067 is 8 * 256 + 19, a unique
  // violation within the constraint errors.
  EXPECT_EQ(SQLiteErrorOf([&] { insert.Step(); }),
            "UNIQUE constraint failed: t.a (SQLite error 8-19)");

  const std::string syntax = SQLiteErrorOf([&] { SQLite::Prepare(database_, "selec 1"); });
  EXPECT_TRUE(syntax.ends_with("(SQLite error 0-1)")) << syntax;

  // Parameters count from 1 and this text has one, so index 2 is out of range.
  SQLite::Statement fresh = SQLite::Prepare(database_, "insert into t(a) values (?)");
  EXPECT_EQ(SQLiteErrorOf([&] { SQLite::BindInt(fresh, 2, 1); }),
            "column index out of range (SQLite error 0-25)");
}

// The blob holds a zero byte and 0xff, so neither a length found by strlen nor a text conversion
// would pass. The 64-bit case is -(2^53 + 1), which a double cannot hold, so a detour through
// floating point would change it.
TEST_F(StatementTest, BoundValuesComeBackWithTheirTypes) {
  const struct {
    const char* name;
    std::function<void(SQLite::Statement&)> bind;
    int type;
    std::string bytes;
  } kCases[] = {
      {"BlobKeepsEveryByte", [](auto& s) { SQLite::BindBlob(s, 1, UText<UTF8>("a\0b\xff"s)); },
       SQLite::kBlobColumn, "a\0b\xff"s},
      // Callers pass a range of null pointers for an absent value.
      {"NullRangeIsNull", [](auto& s) { SQLite::BindBlob(s, 1, ConstByteRange()); },
       SQLite::kNullColumn, ""},
      {"EmptyRangeIsAnEmptyBlob",
       [](auto& s) {
         // An empty blob needs an address that is not null, or it would be bound as null. It is
         // static because the insert is stepped only after the binder has returned.
         static const char kByte = 0;
         SQLite::BindBlob(s, 1, ConstByteRange(&kByte, &kByte));
       },
       SQLite::kBlobColumn, ""},
      {"Text", [](auto& s) { SQLite::BindText(s, 1, "h\xc3\xa9"); }, SQLite::kTextColumn,
       "h\xc3\xa9"},
      {"EmptyStdStringIsEmptyTextNotNull",
       [](auto& s) { SQLite::ConvertStdStringToUString(s, 1, std::string()); }, SQLite::kTextColumn,
       ""},
      {"StdString", [](auto& s) { SQLite::ConvertStdStringToUString(s, 1, "x y"); },
       SQLite::kTextColumn, "x y"},
      {"Int64", [](auto& s) { SQLite::BindInt64(s, 1, -9007199254740993); }, SQLite::kIntegerColumn,
       "-9007199254740993"},
      {"Int", [](auto& s) { SQLite::BindInt(s, 1, -7); }, SQLite::kIntegerColumn, "-7"},
      {"Null", [](auto& s) { SQLite::BindNull(s, 1); }, SQLite::kNullColumn, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [type, bytes] = StoreAndReadBack(c.bind);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(StatementTest, NullColumnsReadAsNullPointers) {
  SQLite::Exec(database_, "insert into t(a, b) values (1, null)");
  SQLite::Statement select = SQLite::Prepare(database_, "select b from t");
  ASSERT_EQ(select.Step(), SQLite::kRow);
  const ConstByteRange blob = SQLite::ColumnBlob(select, 0);
  EXPECT_EQ(blob.begin, nullptr);
  EXPECT_EQ(blob.end, nullptr);
  EXPECT_EQ(SQLite::ColumnText(select, 0), nullptr);
  // Null reads as 0, the same as a stored zero; a caller that must tell them apart has to look at
  // the type.
  EXPECT_EQ(SQLite::ColumnInt64(select, 0), 0);
}

// The walk of the callers: step until done, reset, and run the same statement again.
TEST_F(StatementTest, CursorWalksEveryRowAndResetAllowsAnotherWalk) {
  SQLite::Statement insert = SQLite::Prepare(database_, "insert into t(a) values (?)");
  // Inserted out of order, so that "123" below comes from the query's sorting.
  for (int value : {3, 1, 2}) {
    SQLite::BindInt(insert, 1, value);
    EXPECT_EQ(insert.Step(), SQLite::kDone);
    // SQLite refuses to bind to a statement that was stepped and not reset, so the next value
    // needs this.
    insert.Reset();
  }
  SQLite::Statement select = SQLite::Prepare(database_, "select a from t order by a");
  for (int walk = 0; walk < 2; ++walk) {
    std::string seen;
    SQLite::StepCursor cursor(select);
    // Steps once before the first test, since the cursor has no result until then; the step that
    // finds no more rows ends the loop.
    for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
      EXPECT_EQ(cursor.LastResult(), SQLite::kRow);
      seen += SQLite::ColumnText(select, 0);
    }
    select.Reset();
    EXPECT_EQ(seen, "123");
  }
}

TEST_F(StatementTest, OnlyTheFirstStatementOfATextIsPrepared) {
  SQLite::Statement insert =
      SQLite::Prepare(database_, "insert into t(a) values (1); insert into t(a) values (2)");
  insert.Step();
  // The second insert was neither run nor reported as an error; a whole script needs Exec.
  EXPECT_EQ(QueryInt64(database_, "select count(*) from t"), 1);
  // Blank text holds no statement, and preparing it gives an empty one instead of raising.
  EXPECT_TRUE(SQLite::Prepare(database_, "  ").IsEmpty());
}

}  // namespace

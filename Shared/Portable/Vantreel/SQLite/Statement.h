#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/SQLite/Errors.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Prepared statements of the SQLite layer: preparing, stepping, resetting, binding parameters and
// reading columns. A statement belongs to the thread of its connection and must be destroyed before
// the connection's owner. Callers walk rows as:
//   SQLite::Statement query = SQLite::Prepare(db, "select a from t");
//   SQLite::StepCursor cursor(query);
//   for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
//     ... SQLite::ColumnInt64(query, 0) ...
//   }
//   query.Reset();
// and run a statement once per item as bind, Step(), Reset().
namespace SQLite {

// Step results.
inline constexpr std::int32_t kRow = 100;
inline constexpr std::int32_t kDone = 101;

// Column types (ColumnType).
inline constexpr int kIntegerColumn = 1;
inline constexpr int kFloatColumn = 2;
inline constexpr int kTextColumn = 3;
inline constexpr int kBlobColumn = 4;
inline constexpr int kNullColumn = 5;

class StepCursor;

// The sole owner of one prepared statement (null when empty); destroying it finalizes the statement
// and ignores the result. Moved, never copied; converts to the handle.
class Statement {
 public:
  Statement() noexcept = default;
  explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  Statement(Statement&& other) noexcept : statement_(other.Release()) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* Get() const noexcept { return statement_; }
  operator sqlite3_stmt*() const noexcept { return statement_; }
  bool IsEmpty() const noexcept { return statement_ == nullptr; }
  sqlite3_stmt* Release() noexcept;

  // One step of the cursor's statement: kRow or kDone, also kept in the cursor; any other result
  // raises SQLite::Error with the message of the statement's connection (a broken constraint gives
  // "UNIQUE constraint failed: t.a (SQLite error 8-19)", a lock held elsewhere after the busy
  // time-out "database is locked (SQLite error 0-5)").
  static std::int32_t Step(StepCursor& cursor);
  // One step of this statement, as above, for statements run once per item.
  std::int32_t Step();
  // sqlite3_reset; raises SQLite::Error when it fails (it repeats the failure of the last step).
  // Bindings keep their values.
  void Reset();

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// One walk over a statement's rows: the statement (borrowed; the Statement must outlive the cursor)
// and the result of the last step (0 before the first).
class StepCursor {
 public:
  explicit StepCursor(sqlite3_stmt* statement) noexcept : statement_(statement) {}

  sqlite3_stmt* StatementHandle() const noexcept { return statement_; }
  std::int32_t LastResult() const noexcept { return lastResult_; }
  bool IsDone() const noexcept { return lastResult_ == kDone; }

 private:
  friend class Statement;

  sqlite3_stmt* statement_;
  std::int32_t lastResult_ = 0;
};

// Compiles the first statement of the text (the rest is ignored). Raises SQLite::Error with the
// connection's message ("near \"selec\": syntax error (SQLite error 0-1)"). A text without any
// statement gives an empty Statement.
Statement Prepare(sqlite3* connection, UText<UTF8> sql);
// sqlite3_finalize, its result ignored; a null handle does nothing.
void FinalizeStatement(sqlite3_stmt* statement) noexcept;

// Parameters are numbered from 1. Values are copied by SQLite during the call, so the caller's
// buffers may go at once. Every bind raises SQLite::Error with the message of the statement's
// connection (an index out of range gives "column index out of range (SQLite error 0-25)").
// The bytes as a blob; a range whose begin is null binds NULL, an empty range with a pointer a
// zero-length blob.
void BindBlob(sqlite3_stmt* statement, int index, ConstByteRange bytes);
void BindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
void BindInt(sqlite3_stmt* statement, int index, std::int32_t value);
void BindNull(sqlite3_stmt* statement, int index);
// UTF-8 text of the range's length; a range whose begin is null binds NULL.
void BindText(sqlite3_stmt* statement, int index, UText<UTF8> text);
// A standard string (system code page, which is UTF-8 here) as text; an empty string binds a
// zero-length text, never NULL.
void ConvertStdStringToUString(sqlite3_stmt* statement, int index, const std::string& text);

// Columns are numbered from 0 and read the row of the last step; they never raise. Texts and
// blobs stay valid until the statement's next step, reset or finalize.
// The bytes of the column (text columns too); NULL gives the empty range of null pointers.
ConstByteRange ColumnBlob(sqlite3_stmt* statement, int column) noexcept;
std::int64_t ColumnInt64(sqlite3_stmt* statement, int column) noexcept;
std::int32_t ColumnInt(sqlite3_stmt* statement, int column) noexcept;
// NUL-terminated UTF-8; null for NULL.
const char* ColumnText(sqlite3_stmt* statement, int column) noexcept;
// kIntegerColumn ... kNullColumn.
int ColumnType(sqlite3_stmt* statement, int column) noexcept;

}  // namespace SQLite

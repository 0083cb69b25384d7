/*
 * Wraps SQLite's prepared statements so that handles are finalized by their owner and failures
 * become exceptions. Prepare yields a Statement, the bind functions fill its parameters, Step
 * moves it on, the column functions read the current row, and Reset makes it ready for another
 * run. Binds, steps and resets report through CheckStatementResult, while column reads pass
 * SQLite's value on without a check.
 */
#include "Shared/Portable/Vantreel/SQLite/Statement.h"

#include <sqlite3.h>

#include <limits>

namespace SQLite {
Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the handle and then keep it.
  if (this != &other) {
    FinalizeStatement(statement_);
    statement_ = other.Release();
  }
  return *this;
}

Statement::~Statement() { FinalizeStatement(statement_); }

sqlite3_stmt* Statement::Release() noexcept {
  sqlite3_stmt* const statement = statement_;
  statement_ = nullptr;
  return statement;
}

std::int32_t Statement::Step(StepCursor& cursor) {
  // Kept before raising, so the cursor shows the failing result.
  cursor.lastResult_ = sqlite3_step(cursor.statement_);
  if (cursor.lastResult_ != kRow && cursor.lastResult_ != kDone) {
    CheckStatementResult(cursor.lastResult_, cursor.statement_);
  }
  return cursor.lastResult_;
}

std::int32_t Statement::Step() {
  // The cursor is only a borrowed handle and a result, so a temporary one is enough; the position
  // in the rows lives in the SQLite statement itself.
  StepCursor cursor(statement_);
  return Step(cursor);
}

void Statement::Reset() { CheckStatementResult(sqlite3_reset(statement_), statement_); }

Statement Prepare(sqlite3* connection, UText<UTF8> sql) {
  // The length is passed to SQLite as an int, and a larger one would turn negative or be cut.
  // SQLite has not been called at this point, so the message comes from the code and not from the
  // connection.
  if (sql.Length() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* statement = nullptr;
  const int result = sqlite3_prepare_v2(connection, sql.begin(), static_cast<int>(sql.Length()),
                                        &statement, nullptr);
  // Owned before the check, so no path out of here leaves a handle behind. A text of blanks or
  // comments succeeds with a null handle, which passes the check.
  Statement owner(statement);
  CheckResult(result, connection);
  return owner;
}

void FinalizeStatement(sqlite3_stmt* statement) noexcept {
  if (statement != nullptr) {
    sqlite3_finalize(statement);
  }
}

void BindBlob(sqlite3_stmt* statement, int index, ConstByteRange bytes) {
  // Decided by the pointer and not by the length, so that an empty range with a pointer stays a
  // blob.
  if (bytes.begin == nullptr) {
    BindNull(statement, index);
    return;
  }
  CheckStatementResult(
      sqlite3_bind_blob64(statement, index, bytes.begin, bytes.Length(), SQLITE_TRANSIENT),
      statement);
}

void BindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  CheckStatementResult(sqlite3_bind_int64(statement, index, value), statement);
}

void BindInt(sqlite3_stmt* statement, int index, std::int32_t value) {
  CheckStatementResult(sqlite3_bind_int(statement, index, value), statement);
}

void BindNull(sqlite3_stmt* statement, int index) {
  CheckStatementResult(sqlite3_bind_null(statement, index), statement);
}

void BindText(sqlite3_stmt* statement, int index, UText<UTF8> text) {
  CheckStatementResult(sqlite3_bind_text64(statement, index, text.begin(), text.Length(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8),
                       statement);
}

void ConvertStdStringToUString(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLite binds NULL for a null pointer. Using the array's address as both begin and end gives a
  // pointer that is not null and a length of 0.
  static const char kEmptyText[] = "";
  BindText(statement, index,
           text.empty() ? UText<UTF8>(kEmptyText, kEmptyText) : UText<UTF8>(text));
}

ConstByteRange ColumnBlob(sqlite3_stmt* statement, int column) noexcept {
  // The count first: reading it may convert the value, which would move an earlier pointer.
  const int count = sqlite3_column_bytes(statement, column);
  const char* const bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  // SQLite also returns null for a zero-length value, so an empty blob and NULL look the same
  // here; ColumnType tells them apart.
  if (bytes == nullptr) {
    return ConstByteRange();
  }
  return ConstByteRange(bytes, bytes + count);
}

std::int64_t ColumnInt64(sqlite3_stmt* statement, int column) noexcept {
  return sqlite3_column_int64(statement, column);
}

std::int32_t ColumnInt(sqlite3_stmt* statement, int column) noexcept {
  // SQLite keeps the low 32 bits of a larger integer: 4,294,967,297 reads as 1. Use ColumnInt64
  // where values may exceed the range.
  return sqlite3_column_int(statement, column);
}

const char* ColumnText(sqlite3_stmt* statement, int column) noexcept {
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

int ColumnType(sqlite3_stmt* statement, int column) noexcept {
  return sqlite3_column_type(statement, column);
}

}  // namespace SQLite

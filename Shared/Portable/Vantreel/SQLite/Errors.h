#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {

// The failure of every SQLite call of the layer (open, prepare, bind, step, reset, exec, close,
// commit). Message: SQLite's text, then " (SQLite error {high}-{low})" with the extended result
// code split into its extension (code >> 8) and its primary code (code & 0xFF), both in plain
// decimal: "UNIQUE constraint failed: t.a (SQLite error 8-19)", "database is locked (SQLite error
// 0-5)". Not an expected failure: a broken database is reported as unexpected.
class Error : public ExceptionPL {
 public:
  Error(std::int32_t code, UText<UTF8> sqliteMessage);
  // A database that could not be opened, named: "Cannot open the database {path}: " before the
  // message above.
  Error(std::int32_t code, UText<UTF8> sqliteMessage, UText<UTF8> path);

  // The extended result code.
  std::int32_t Code() const noexcept { return code_; }
  // The file is not a database or its structure is broken (SQLITE_NOTADB, SQLITE_CORRUPT): only
  // another file can mend it.
  bool IsDamagedDatabase() const noexcept;
  // Another connection held a lock past the busy time-out (SQLITE_BUSY, SQLITE_LOCKED): the same
  // call may succeed later.
  bool IsLocked() const noexcept;

 private:
  std::int32_t code_;
};

// Returns when the result code is 0 (SQLITE_OK); otherwise raises Error with the code and the
// connection's current message (sqlite3_errmsg; empty for a null connection), or, for SQLITE_FULL
// on a connection whose room refused a write, the room's failure (Database.h).
void CheckResult(std::int32_t code, sqlite3* connection);
// The same with the statement's connection (sqlite3_db_handle).
void CheckStatementResult(std::int32_t code, sqlite3_stmt* statement);

}  // namespace SQLite

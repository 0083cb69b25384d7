/*
 * Turns SQLite result codes into exceptions: the two checks let 0 through, hand a refused write to
 * the connection's write room VFS and raise the rest as an Error that keeps the code for later
 * questions.
 */
#include "Shared/Portable/Vantreel/SQLite/Errors.h"

#include <sqlite3.h>

#include <string>

#include "Shared/Portable/Vantreel/SQLite/WriteRoomVFS.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"

namespace SQLite {
namespace {

CopiedUString<UTF8> ErrorMessage(std::int32_t code, UText<UTF8> sqliteMessage) {
  // Unsigned, so that the shift brings in zeros whatever the sign: 2067 gives 2067 >> 8 = 8 and
  // 2067 & 0xFF = 19, hence "8-19".
  const std::uint32_t bits = static_cast<std::uint32_t>(code);
  return FormatText("{message} (SQLite error {high}-{low})", sqliteMessage,
                    std::to_string(bits >> 8), std::to_string(bits & 0xFF));
}

}  // namespace

Error::Error(std::int32_t code, UText<UTF8> sqliteMessage)
    : ExceptionPL(ErrorMessage(code, sqliteMessage).Text()), code_(code) {}

Error::Error(std::int32_t code, UText<UTF8> sqliteMessage, UText<UTF8> path)
    : ExceptionPL(FormatText("Cannot open the database {path}: {message}", path,
                             ErrorMessage(code, sqliteMessage).Text())
                      .Text()),
      code_(code) {}

bool Error::IsDamagedDatabase() const noexcept {
  // Extended codes carry more in the higher bits, so only the low byte is compared: 267 & 0xFF =
  // 11, SQLITE_CORRUPT.
  const std::int32_t primary = code_ & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool Error::IsLocked() const noexcept {
  const std::int32_t primary = code_ & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void CheckResult(std::int32_t code, sqlite3* connection) {
  if (code == SQLITE_OK) {
    return;
  }
  // A write that its room refused reads as a full disk to SQLite; the room's own failure says why.
  if ((code & 0xFF) == SQLITE_FULL) {
    if (WriteRoomVFS* vfs = WriteRoomVFS::Of(connection)) {
      // Returns when no refusal is kept, as on a disk that is really full; the plain Error below
      // is raised then.
      vfs->RaiseRefusal();
    }
  }
  throw Error(code, connection != nullptr ? sqlite3_errmsg(connection) : nullptr);
}

void CheckStatementResult(std::int32_t code, sqlite3_stmt* statement) {
  CheckResult(code, statement != nullptr ? sqlite3_db_handle(statement) : nullptr);
}

}  // namespace SQLite

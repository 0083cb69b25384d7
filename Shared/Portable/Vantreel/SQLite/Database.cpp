/*
 * Opens, configures and closes SQLite connections, with Database as the owner of a connection and
 * of the VFS it may write through. OpenDatabase decides whether a counting VFS is needed, Open
 * makes the connection and hands both to a Database, and the busy time-out is set last. The VFS
 * must live as long as its connection, so each path closes the connection before letting the VFS
 * go, or gives the VFS up undeleted. The free functions work on a bare handle and pass SQLite's
 * result codes to CheckResult.
 */
#include "Shared/Portable/Vantreel/SQLite/Database.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/SQLite/WriteRoomVFS.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

namespace SQLite {
namespace {

// The owner takes the handle before the open's result is looked at, so a failed open closes it.
// SQLite opens a file that it may not write read-only, quietly, for a read-write open: that is
// refused here, naming the file, rather than at the first write without a name.
Database Open(const char* path, int flags, std::unique_ptr<WriteRoomVFS> vfs) {
  sqlite3* connection = nullptr;
  // A null name makes SQLite use its default VFS.
  const char* const vfsName = vfs != nullptr ? vfs->Name() : nullptr;
  const int result = sqlite3_open_v2(path, &connection, flags, vfsName);
  Database database(connection, std::move(vfs));
  if (result != SQLITE_OK) {
    // SQLite leaves the connection null when it cannot allocate one; the text then comes from the
    // result code alone.
    throw Error(result, connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result),
                path);
  }
  CheckResult(sqlite3_extended_result_codes(connection, 1), connection);
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && sqlite3_db_readonly(connection, "main") == 1) {
    throw Error(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY), path);
  }
  return database;
}

// Turns microseconds into the milliseconds SQLite takes, rounding down: 2'500'999 gives 2500, and
// anything from 0 to 999 gives 0, which means no waiting. The largest 64-bit value stands for the
// longest wait and becomes the largest 32-bit one, about 24.8 days.
std::int32_t BusyTimeoutMilliseconds(std::int64_t busyTimeout) {
  if (busyTimeout == std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(busyTimeout / 1000);
}

}  // namespace

Database::Database() noexcept = default;

Database::Database(sqlite3* connection) noexcept : connection_(connection) {}

Database::Database(sqlite3* connection, std::unique_ptr<WriteRoomVFS> vfs) noexcept
    : connection_(connection), vfs_(std::move(vfs)) {}

// Emptying the source's handle keeps its destructor from closing the connection that now belongs
// here.
Database::Database(Database&& other) noexcept
    : connection_(other.Release()), vfs_(std::move(other.vfs_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The old connection has to close while its VFS still exists; assigning vfs_ below destroys
    // that VFS.
    CloseQuietly();
    connection_ = other.Release();
    vfs_ = std::move(other.vfs_);
  }
  return *this;
}

Database::~Database() { CloseQuietly(); }

// Gives up the handle without closing it; vfs_ stays with this object.
sqlite3* Database::Release() noexcept {
  sqlite3* const connection = connection_;
  connection_ = nullptr;
  return connection;
}

// Builds its line without allocating, so that nothing can raise here.
void Database::CloseQuietly() noexcept {
  sqlite3* const connection = Release();
  if (connection == nullptr) {
    return;
  }
  // Fails with SQLITE_BUSY, leaving the connection open, while a statement is not finalized.
  const int result = sqlite3_close(connection);
  if (result == SQLITE_OK) {
    return;
  }
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    char line[600];
    const int length = std::snprintf(
        line, sizeof line,
        "Closing an SQLite database failed: %s (SQLite error %u-%u); it is closed when its last "
        "statement is finalized",
        sqlite3_errmsg(connection), static_cast<unsigned>(result) >> 8,
        static_cast<unsigned>(result) & 0xFF);
    if (length > 0) {
      // snprintf returns the length the whole text needs, not what it wrote: 700 would mean 599
      // characters in the buffer, plus the terminator.
      const std::size_t used = static_cast<std::size_t>(length) < sizeof line
                                   ? static_cast<std::size_t>(length)
                                   : sizeof line - 1;
      FoundationLog::Write(kCriticalChannel, UText<UTF8>(line, line + used));
    }
  }
  sqlite3_close_v2(connection);
  // SQLite keeps the connection, and its files, until the last statement goes: its VFS must stay
  // with it, and count no more.
  if (vfs_ != nullptr) {
    vfs_->StopCounting();
    static_cast<void>(vfs_.release());
  }
}

Database OpenDatabase(const FileLocation& path, std::int64_t busyTimeout, WriteRoom& room,
                      int mode) {
  const AutoUString<UTF8> nativePath = path.NativePath();
  // Any other mode opens for reading and writing and creates a missing file.
  const bool readOnly = mode == kOpenReadOnly;
  // Only a connection that writes and counts needs the VFS.
  std::unique_ptr<WriteRoomVFS> vfs;
  if (!readOnly && dynamic_cast<WriteRoom::Uncounted*>(&room) == nullptr) {
    vfs = std::make_unique<WriteRoomVFS>(room, nativePath.begin());
  }
  Database database = Open(
      nativePath.begin(),
      readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::move(vfs));
  // Should this throw, the local database closes the connection on the way out.
  SetBusyTimeout(database, BusyTimeoutMilliseconds(busyTimeout));
  return database;
}

void SetBusyTimeout(sqlite3* connection, std::int32_t milliseconds) {
  CheckResult(sqlite3_busy_timeout(connection, milliseconds), connection);
}

// A null connection counts as closed already. Unlike CloseQuietly, this hands a failure to
// CheckResult and leaves the connection open.
void CloseDatabase(sqlite3* connection) {
  if (connection != nullptr) {
    CheckResult(sqlite3_close(connection), connection);
  }
}

void CloseDatabase(Database& database) {
  CloseDatabase(database.Get());
  // Reached only once the close has not thrown, so the destructor will not close the handle again;
  // after a throw the Database still owns it.
  database.Release();
}

// sqlite3_exec reads up to a NUL, which a text given as a range need not have, hence the
// terminated copy. No error-message pointer is passed, so there is no message to free.
void Exec(sqlite3* connection, UText<UTF8> sql, ExecCallback callback, void* argument) {
  AutoUString<UTF8> text(sql);
  const AutoUString<UTF8> terminated = text.MakeNulTerminated();
  CheckResult(sqlite3_exec(connection, terminated.begin(), callback, argument, nullptr),
              connection);
}

void SwitchOffDoubleQuotedStrings(sqlite3* connection) {
  for (const int option : {SQLITE_DBCONFIG_DQS_DML, SQLITE_DBCONFIG_DQS_DDL}) {
    // The setting is read as a variadic argument, so the null pointer needs its exact type, int*.
    CheckResult(sqlite3_db_config(connection, option, 0, static_cast<int*>(nullptr)), connection);
  }
}

// Tells how the SQLite library was compiled; threading modes chosen at run time do not change it.
bool IsThreadSafe() noexcept { return sqlite3_threadsafe() != 0; }

}  // namespace SQLite

#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/SQLite/Errors.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class FileLocation;
class WriteRoom;

// The connections of the SQLite layer, through which every database of the relay is reached.
// Every failing SQLite result raises SQLite::Error (Errors.h); the layer never retries: a lock held
// by another connection is waited for in SQLite's busy handler, up to the connection's busy
// time-out. Threads: a connection and its statements belong to one thread at a time; several
// connections to one file, on several threads, are serialised by SQLite's file locks.
namespace SQLite {

// Modes of OpenDatabase.
inline constexpr int kOpenReadWrite = 0;  // read-write, a missing file is created
inline constexpr int kOpenReadOnly = 1;

class WriteRoomVFS;

// The sole owner of one open connection (null when empty), and of the VFS its writes take room
// through when it has one (WriteRoomVFS.h). Moved, never copied. It converts to the handle, so it
// is passed wherever the layer takes a connection. Statements of the connection (Statement.h) must
// be destroyed before it.
// Destroying it closes the connection. A close that fails (a statement is still alive) is written
// to FoundationLog on the critical channel and dropped, and the connection is then closed as soon
// as its last statement is finalized (its writes no longer counted, since the room may be gone
// by then); the destructor never raises. Call CloseDatabase to see the failure.
class Database {
 public:
  Database() noexcept;
  explicit Database(sqlite3* connection) noexcept;
  Database(sqlite3* connection, std::unique_ptr<WriteRoomVFS> vfs) noexcept;
  Database(Database&& other) noexcept;
  // Closes what this owner held (as the destructor does), then takes the other's connection.
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* Get() const noexcept { return connection_; }
  operator sqlite3*() const noexcept { return connection_; }
  bool IsEmpty() const noexcept { return connection_ == nullptr; }
  // Gives up ownership of the connection without closing; the VFS stays until this owner goes.
  sqlite3* Release() noexcept;

 private:
  void CloseQuietly() noexcept;

  sqlite3* connection_ = nullptr;
  // Goes after the connection is closed.
  std::unique_ptr<WriteRoomVFS> vfs_;
};

// Opens `path` (kOpenReadOnly, or read-write with creation for any other mode), switches extended
// result codes on and sets the busy time-out: the largest 64-bit value (kNoTimeLimit, no limit)
// gives 2,147,483,647 ms, any other value busyTimeout / 1,000 ms (truncated toward zero, taken as
// 32 bits), so under 1,000 µs there is no busy handler and a held lock fails at once with "database
// is locked". A failed open raises SQLite::Error naming the file, with SQLite's message for the
// half-open handle ("Cannot open the database {path}: unable to open database file (SQLite error
// 0-14)" for a missing folder) after closing it; a read-write open of a file that may not be
// written (a read-only file or file system) fails the same way, "... attempt to write a readonly
// database (SQLite error 0-8)", instead of at its first write.
// EmptyFileLocationError and IllegalFileName come from the path first. Every database of the relay
// is opened read-write with kNoTimeLimit.
// Room: a read-write connection of a database that stores bytes another server or a client chose
// takes every byte by which a write grows the database or its journal from `room` first
// (WriteRoomVFS.h): a refusal rolls the statement or the transaction back and raises the room's own
// failure from the call that wrote (a step, an exec, a commit), in place of SQLite::Error. The
// relay's own state passes a WriteRoom::Uncounted, named where it is opened, and is written as
// before. The room must outlive the connection.
Database OpenDatabase(const FileLocation& path, std::int64_t busyTimeout, WriteRoom& room,
                      int mode = kOpenReadWrite);
// sqlite3_busy_timeout; 0 or less removes the busy handler.
void SetBusyTimeout(sqlite3* connection, std::int32_t milliseconds);
// Closes the connection; a null one does nothing. Raises SQLite::Error when SQLite refuses
// ("unable to close due to unfinalized statements or unfinished backups (SQLite error 0-5)"); the
// connection then stays open.
void CloseDatabase(sqlite3* connection);
// The same for an owner, which is empty after a successful close and keeps the connection when the
// close raises.
void CloseDatabase(Database& database);

// The row callback of Exec: called for each result row with the column count, the values and the
// names; a non-zero result stops the statement with SQLITE_ABORT. It must not raise: keep a failure
// and raise it after Exec returns.
using ExecCallback = int (*)(void* argument, int columns, char** values, char** names) noexcept;
// Runs every statement of the SQL text (a script; the text may hold NUL-free UTF-8 only).
void Exec(sqlite3* connection, UText<UTF8> sql, ExecCallback callback = nullptr,
          void* argument = nullptr);

// Switches off, for this connection, SQLite's fallback that reads an unknown double-quoted identifier
// as a string literal (SQLITE_DBCONFIG_DQS_DML and _DDL): a statement that leans on it then fails
// to prepare with "no such column". Raises SQLite::Error when SQLite refuses.
void SwitchOffDoubleQuotedStrings(sqlite3* connection);

// True when the SQLite library was built thread-safe (sqlite3_threadsafe() != 0); the relay refuses
// to start otherwise.
bool IsThreadSafe() noexcept;

}  // namespace SQLite

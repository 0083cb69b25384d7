#pragma once
#include <exception>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_vfs;
class WriteRoom;

namespace SQLite {

// The VFS of one connection whose writes take room (OpenDatabase with a counted WriteRoom): every
// call goes to SQLite's default VFS, and a write that would make one of the database's own files
// (the database, its rollback journal, a write-ahead log or super-journal) longer first takes the
// bytes it adds from the room. A room that refuses fails the write with SQLITE_FULL, so SQLite
// rolls the statement or the transaction back as on a full disk, and the room's failure is kept
// for the layer to raise in place of SQLite's "database or disk is full" (RaiseRefusal). Writes
// within a file's length, and the temporary files SQLite keeps in the system's temporary folder,
// take nothing.
// SQLite leaves a transaction that a refused write failed in its journal, to be rolled back when
// the database is next read; when the VFS goes (after its connection closed) it reads the database
// once through SQLite's own VFS, so that the file is as it was at once, and its room free.
// Registered with SQLite under a name of its own while the object lives; the connection opened
// through it must be closed before it goes. Ownership: borrows the room, which outlives it.
// Threads: the connection's.
class WriteRoomVFS {
 public:
  // `path`: the database's, NUL-terminated UTF-8.
  WriteRoomVFS(WriteRoom& room, std::string path);
  WriteRoomVFS(const WriteRoomVFS&) = delete;
  WriteRoomVFS& operator=(const WriteRoomVFS&) = delete;
  ~WriteRoomVFS();

  // The name to open the connection with (sqlite3_open_v2's zVfs).
  const char* Name() const noexcept;
  // Raises the room's failure that refused the connection's last refused write, once; returns
  // when there is none.
  void RaiseRefusal();
  // From now on every write is taken without asking: for a connection that SQLite keeps after its
  // owner went (a close deferred until its last statement is finalized), whose room may be gone.
  void StopCounting() noexcept;

  // The connection's VFS when it is one of these, else null.
  static WriteRoomVFS* Of(sqlite3* connection) noexcept;

 private:
  struct Shim;
  struct File;

  std::unique_ptr<sqlite3_vfs> vfs_;
  sqlite3_vfs* base_;
  WriteRoom* room_;
  const std::string path_;
  std::exception_ptr refusal_;
  bool refused_ = false;
  char name_[48];
};

}  // namespace SQLite

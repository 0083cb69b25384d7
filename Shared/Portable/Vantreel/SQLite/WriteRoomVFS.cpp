/*
 * Puts a layer in front of SQLite's default VFS that asks a WriteRoom before a database file or
 * its journal grows. The constructor registers a VFS whose entry points forward to the default
 * one; Open places our file before the real one, and Write does the accounting. Exceptions cannot
 * cross SQLite's C code, so a refusal is stored, reported as SQLITE_FULL, and raised again by
 * CheckResult through Of and RaiseRefusal. The object must stay at its address while registered,
 * since SQLite holds pointers into it.
 */
#include "Shared/Portable/Vantreel/SQLite/WriteRoomVFS.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"

namespace SQLite {

// One open file: ours in front, the default VFS's file right behind it in the same block, which
// SQLite sizes by szOsFile and places at an 8-byte boundary inside blocks of its own.
struct WriteRoomVFS::File {
  // Must stay the first member: SQLite knows the block only as an sqlite3_file, and Of casts that
  // pointer back to File.
  sqlite3_file base;
  WriteRoomVFS* owner;
  // A file of the database's own (not a temporary one), whose growth takes room.
  bool counted;
  // The length last read or written; a write that ends past it reads the length again before it
  // asks the room, so another connection's growth is never taken twice.
  sqlite3_int64 knownLength;

  // The first byte after this struct; the constructor enlarges szOsFile so that the default VFS's
  // file fits there.
  sqlite3_file* Real() noexcept { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The C entry points. Each passes its call on to the default VFS or to the real file; none lets an
// exception out.
struct WriteRoomVFS::Shim {
  static_assert(alignof(File) <= 8 && sizeof(File) % 8 == 0,
                "the real file behind ours keeps SQLite's 8-byte alignment");

  static WriteRoomVFS& Owner(sqlite3_vfs* vfs) noexcept {
    // Set to the owning object by the constructor.
    return *static_cast<WriteRoomVFS*>(vfs->pAppData);
  }
  static sqlite3_vfs* Base(sqlite3_vfs* vfs) noexcept { return Owner(vfs).base_; }
  static File& Of(sqlite3_file* file) noexcept { return *reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) noexcept { return Of(file).Real(); }
  static const sqlite3_io_methods& RealMethods(sqlite3_file* file) noexcept {
    return *Real(file)->pMethods;
  }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* outFlags) noexcept {
    File& opened = Of(file);
    // SQLite calls xClose on a file whose pMethods is set, even when its open failed. It therefore
    // stays null until the real file turns out to have methods to forward to.
    opened.base.pMethods = nullptr;
    opened.owner = &Owner(vfs);
    // The database, its rollback journal, its write-ahead log and the super-journal. Temporary
    // databases and statement journals have other flags and grow without asking the room.
    constexpr int kOwnFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL |
                              SQLITE_OPEN_SUPER_JOURNAL;
    opened.counted = (flags & kOwnFiles) != 0;
    // Below the end of any write, so the first counted write reads the real length.
    opened.knownLength = -1;
    sqlite3_vfs* base = Base(vfs);
    const int result = base->xOpen(base, name, opened.Real(), flags, outFlags);
    // A real file that has methods is closed through ours, even after a failed open.
    const sqlite3_io_methods* real = opened.Real()->pMethods;
    if (real != nullptr) {
      // Clamped to 1 to 3 to pick a table: version 2 takes kMethods[1], and a version 4 file is
      // presented as version 3. Announcing more than the real file has would make SQLite call
      // methods that are missing there.
      const int version = real->iVersion < 1 ? 1 : real->iVersion > 3 ? 3 : real->iVersion;
      opened.base.pMethods = &kMethods[version - 1];
    }
    return result;
  }

  static int Write(sqlite3_file* file, const void* bytes, int amount,
                   sqlite3_int64 offset) noexcept {
    File& written = Of(file);
    WriteRoom* room = written.owner->room_;
    const sqlite3_int64 end = offset + amount;
    // Writes inside the known length skip the size query, which keeps rewriting existing pages
    // cheap.
    if (written.counted && room != nullptr && end > written.knownLength) {
      sqlite3_int64 length = 0;
      const int result = RealMethods(file).xFileSize(Real(file), &length);
      if (result != SQLITE_OK) {
        return result;
      }
      written.knownLength = length;
      // Only the part past the real end is taken. With 8,192 bytes in the file, 4,096 bytes at
      // offset 8,192 end at 12,288 and take 4,096; the same write at offset 4,096 takes nothing.
      if (end > length) {
        try {
          room->Take(static_cast<std::uint64_t>(end - length));
        } catch (...) {
          // Two records of one refusal: the exception is cleared once raised, while the flag stays
          // set for the destructor.
          written.owner->refusal_ = std::current_exception();
          written.owner->refused_ = true;
          // Nothing has been written yet. SQLite treats this code as a full disk and undoes the
          // statement or transaction.
          return SQLITE_FULL;
        }
      }
    }
    const int result = RealMethods(file).xWrite(Real(file), bytes, amount, offset);
    if (result == SQLITE_OK && end > written.knownLength) {
      written.knownLength = end;
    }
    return result;
  }

  static int Truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
    // Forgotten so that growing again is counted. If a file cut from 12,288 to 4,096 bytes kept
    // its old known length, a write ending at 8,192 would take no room.
    Of(file).knownLength = -1;
    return RealMethods(file).xTruncate(Real(file), size);
  }

  static int Close(sqlite3_file* file) noexcept { return RealMethods(file).xClose(Real(file)); }
  static int Read(sqlite3_file* file, void* bytes, int amount, sqlite3_int64 offset) noexcept {
    return RealMethods(file).xRead(Real(file), bytes, amount, offset);
  }
  static int Sync(sqlite3_file* file, int flags) noexcept {
    return RealMethods(file).xSync(Real(file), flags);
  }
  static int FileSize(sqlite3_file* file, sqlite3_int64* size) noexcept {
    return RealMethods(file).xFileSize(Real(file), size);
  }
  static int Lock(sqlite3_file* file, int level) noexcept {
    return RealMethods(file).xLock(Real(file), level);
  }
  static int Unlock(sqlite3_file* file, int level) noexcept {
    return RealMethods(file).xUnlock(Real(file), level);
  }
  static int CheckReservedLock(sqlite3_file* file, int* held) noexcept {
    return RealMethods(file).xCheckReservedLock(Real(file), held);
  }
  // The request for the VFS pointer used in Of does not arrive here, as sqlite3_file_control
  // answers it itself.
  static int FileControl(sqlite3_file* file, int operation, void* argument) noexcept {
    return RealMethods(file).xFileControl(Real(file), operation, argument);
  }
  static int SectorSize(sqlite3_file* file) noexcept {
    return RealMethods(file).xSectorSize(Real(file));
  }
  static int DeviceCharacteristics(sqlite3_file* file) noexcept {
    return RealMethods(file).xDeviceCharacteristics(Real(file));
  }
  static int ShmMap(sqlite3_file* file, int page, int pageSize, int extend,
                    void volatile** mapped) noexcept {
    return RealMethods(file).xShmMap(Real(file), page, pageSize, extend, mapped);
  }
  static int ShmLock(sqlite3_file* file, int offset, int count, int flags) noexcept {
    return RealMethods(file).xShmLock(Real(file), offset, count, flags);
  }
  static void ShmBarrier(sqlite3_file* file) noexcept { RealMethods(file).xShmBarrier(Real(file)); }
  static int ShmUnmap(sqlite3_file* file, int deleteFlag) noexcept {
    return RealMethods(file).xShmUnmap(Real(file), deleteFlag);
  }
  static int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** mapped) noexcept {
    return RealMethods(file).xFetch(Real(file), offset, amount, mapped);
  }
  static int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* mapped) noexcept {
    return RealMethods(file).xUnfetch(Real(file), offset, mapped);
  }

  // The methods of a file of each version, the version of the real file's; SQLite calls only
  // those its version has.
  static constexpr sqlite3_io_methods Methods(int version) {
    return sqlite3_io_methods{version,
                              &Close,
                              &Read,
                              &Write,
                              &Truncate,
                              &Sync,
                              &FileSize,
                              &Lock,
                              &Unlock,
                              &CheckReservedLock,
                              &FileControl,
                              &SectorSize,
                              &DeviceCharacteristics,
                              &ShmMap,
                              &ShmLock,
                              &ShmBarrier,
                              &ShmUnmap,
                              &Fetch,
                              &Unfetch};
  }
  static const sqlite3_io_methods kMethods[3];

  static int Delete(sqlite3_vfs* vfs, const char* name, int syncDirectory) noexcept {
    // The default VFS is passed as the first argument, not ours, because it may look at its own
    // fields, such as pAppData. The other VFS entry points follow the same rule.
    return Base(vfs)->xDelete(Base(vfs), name, syncDirectory);
  }
  static int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) noexcept {
    return Base(vfs)->xAccess(Base(vfs), name, flags, result);
  }
  static int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
    return Base(vfs)->xFullPathname(Base(vfs), name, size, out);
  }
  static void* DlOpen(sqlite3_vfs* vfs, const char* name) noexcept {
    return Base(vfs)->xDlOpen(Base(vfs), name);
  }
  static void DlError(sqlite3_vfs* vfs, int size, char* message) noexcept {
    Base(vfs)->xDlError(Base(vfs), size, message);
  }
  using Symbol = void (*)();
  static Symbol DlSym(sqlite3_vfs* vfs, void* library, const char* name) noexcept {
    return Base(vfs)->xDlSym(Base(vfs), library, name);
  }
  static void DlClose(sqlite3_vfs* vfs, void* library) noexcept {
    Base(vfs)->xDlClose(Base(vfs), library);
  }
  static int Randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
    return Base(vfs)->xRandomness(Base(vfs), size, out);
  }
  static int Sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
    return Base(vfs)->xSleep(Base(vfs), microseconds);
  }
  static int CurrentTime(sqlite3_vfs* vfs, double* now) noexcept {
    return Base(vfs)->xCurrentTime(Base(vfs), now);
  }
  static int GetLastError(sqlite3_vfs* vfs, int size, char* message) noexcept {
    return Base(vfs)->xGetLastError(Base(vfs), size, message);
  }
  static int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) noexcept {
    return Base(vfs)->xCurrentTimeInt64(Base(vfs), now);
  }
  static int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) noexcept {
    return Base(vfs)->xSetSystemCall(Base(vfs), name, call);
  }
  static sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) noexcept {
    return Base(vfs)->xGetSystemCall(Base(vfs), name);
  }
  static const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) noexcept {
    return Base(vfs)->xNextSystemCall(Base(vfs), name);
  }
};

// Defined outside the struct because Methods can be evaluated at compile time only once the struct
// is complete. The entry for version v stands at index v - 1, as Open expects.
const sqlite3_io_methods WriteRoomVFS::Shim::kMethods[3] = {Methods(1), Methods(2), Methods(3)};

WriteRoomVFS::WriteRoomVFS(WriteRoom& room, std::string path)
    : vfs_(std::make_unique<sqlite3_vfs>()),
      base_(sqlite3_vfs_find(nullptr)),
      room_(&room),
      path_(std::move(path)) {
  // Raising from the constructor skips the destructor, so nothing is unregistered that was never
  // registered.
  if (base_ == nullptr) {
    throw Error(SQLITE_ERROR, "SQLite has no default VFS");
  }
  // SQLite finds a VFS by its name; the object's address keeps the names of living instances
  // apart.
  std::snprintf(name_, sizeof name_, "relay-write-room-%p", static_cast<void*>(this));
  sqlite3_vfs& vfs = *vfs_;
  // Version 3 at most, the methods written below; a field the default VFS lacks stays null.
  vfs.iVersion = base_->iVersion < 3 ? base_->iVersion : 3;
  // SQLite allocates this many bytes per open file: our struct first, then the default VFS's own
  // file.
  vfs.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
  vfs.mxPathname = base_->mxPathname;
  vfs.zName = name_;
  vfs.pAppData = this;
  vfs.xOpen = &Shim::Open;
  vfs.xDelete = &Shim::Delete;
  vfs.xAccess = &Shim::Access;
  vfs.xFullPathname = &Shim::FullPathname;
  vfs.xDlOpen = base_->xDlOpen != nullptr ? &Shim::DlOpen : nullptr;
  vfs.xDlError = base_->xDlError != nullptr ? &Shim::DlError : nullptr;
  vfs.xDlSym = base_->xDlSym != nullptr ? &Shim::DlSym : nullptr;
  vfs.xDlClose = base_->xDlClose != nullptr ? &Shim::DlClose : nullptr;
  vfs.xRandomness = &Shim::Randomness;
  vfs.xSleep = &Shim::Sleep;
  vfs.xCurrentTime = &Shim::CurrentTime;
  vfs.xGetLastError = base_->xGetLastError != nullptr ? &Shim::GetLastError : nullptr;
  if (vfs.iVersion >= 2) {
    vfs.xCurrentTimeInt64 = &Shim::CurrentTimeInt64;
  }
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = &Shim::SetSystemCall;
    vfs.xGetSystemCall = &Shim::GetSystemCall;
    vfs.xNextSystemCall = &Shim::NextSystemCall;
  }
  // The 0 registers it without making it the default, so connections that do not name it, and
  // later lookups of base_, still get the ordinary VFS.
  CheckResult(sqlite3_vfs_register(&vfs, 0), nullptr);
}

WriteRoomVFS::~WriteRoomVFS() {
  // A refusal may have left a journal behind. The file is opened once more through the default
  // VFS, where no room is asked, and without the create flag, so a missing database is not made
  // anew.
  if (refused_) {
    // Rolling back takes no room: it writes pages back inside the file and shortens it. A lock
    // held elsewhere leaves the rollback to the next reader.
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(connection, 1000);
      // Opening alone does not read the file. This query takes a read lock, and that is when
      // SQLite finds a leftover journal and rolls it back.
      sqlite3_exec(connection, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    }
    // Called after a failed open too, since SQLite usually returns a handle even then; a null one
    // does nothing.
    sqlite3_close(connection);
  }
  // Must come before vfs_ is freed, as SQLite's list points at that structure.
  sqlite3_vfs_unregister(vfs_.get());
}

const char* WriteRoomVFS::Name() const noexcept { return name_; }

void WriteRoomVFS::RaiseRefusal() {
  if (refusal_ != nullptr) {
    // Taken out before raising, so each refusal is raised once and a later, genuine SQLITE_FULL is
    // not blamed on it. The local keeps the exception alive during the rethrow.
    const std::exception_ptr refusal = std::move(refusal_);
    refusal_ = nullptr;
    std::rethrow_exception(refusal);
  }
}

// Write tests room_ for null before using it, so later writes go straight to the real file and the
// room may be destroyed.
void WriteRoomVFS::StopCounting() noexcept { room_ = nullptr; }

WriteRoomVFS* WriteRoomVFS::Of(sqlite3* connection) noexcept {
  sqlite3_vfs* vfs = nullptr;
  // The xOpen comparison proves that the VFS is one of ours; only then does pAppData point to a
  // WriteRoomVFS. A connection on another VFS gives null.
  if (connection == nullptr ||
      sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr || vfs->xOpen != &Shim::Open) {
    return nullptr;
  }
  return static_cast<WriteRoomVFS*>(vfs->pAppData);
}

}  // namespace SQLite

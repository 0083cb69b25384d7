/*
 * Turns errno values into the exception classes of the file layer. The public functions only pick
 * a table or an access kind and hand over to one of two switches, ThrowForTable or ThrowForAccess.
 * Both switches return for code 0 and end in a plain FileIOError for codes without a class of
 * their own, so with any other code control does not come back to the caller.
 */
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"

#include <cerrno>

#include "Shared/Portable/Vantreel/Files/Errors.h"

namespace {

enum class Table { kFileOperation, kFileHandle, kSizing };

void ThrowForTable(Table table, const FileLocation& location, std::uint32_t code) {
  // EWOULDBLOCK has the same value as EAGAIN on Linux, so giving it a case of its own would not
  // compile.
  switch (static_cast<int>(code)) {
    case 0:
      return;
    case ENOENT:
    case EBADF:
      throw FileNotFoundError(location, code);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ENODEV:
    case ENXIO:
    case EXDEV:
      throw DirectoryNotFoundError(location, code);
    case EEXIST:
      throw FileFoundError(location, code);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      throw FilePermissionError(location, code);
    case ESPIPE:
    case EOVERFLOW:
      // The one place where the table matters: kFileHandle and kSizing raise the same classes for
      // every code.
      if (table == Table::kFileOperation) {
        throw FileSeekError(location, code);
      }
      throw FileIOError(location, code);
    case EAGAIN:
    case ENOLCK:
    case EDEADLK:
      throw FileLockError(location, code);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      throw DiskFullError(location, code);
    default:
      throw FileIOError(location, code);
  }
}

enum class Access { kRead, kWrite };

// There is no case for ENOENT or EBADF here, so a bad descriptor ends as a plain FileIOError and a
// handler for FileNotFoundError does not see it, unlike with ThrowForTable.
void ThrowForAccess(Access access, const FileLocation& location, std::uint32_t code) {
  const bool read = access == Access::kRead;
  switch (static_cast<int>(code)) {
    case 0:
      return;
    case ESPIPE:
    case EOVERFLOW:
      throw FileSeekError(location, code);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
      if (read) {
        throw FilePermissionError(location, code);
      }
      throw FileIOError(location, code);
    case ETXTBSY:
      throw FilePermissionError(location, code);
    case EAGAIN:
    case ENOLCK:
    case EDEADLK:
      // A handler for FileLockError therefore sees these codes from reads only; from writes they
      // arrive as FilePermissionError.
      if (read) {
        throw FileLockError(location, code);
      }
      throw FilePermissionError(location, code);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // DiskFullError is kept for writes, so catching it around a read has no effect.
      if (read) {
        throw FileIOError(location, code);
      }
      throw DiskFullError(location, code);
    default:
      throw FileIOError(location, code);
  }
}

}  // namespace

void ThrowFileErrorForCode(const FileLocation& location, std::uint32_t code) {
  ThrowForTable(Table::kFileOperation, location, code);
}

void ThrowFileHandleError(const FileLocation& location, std::uint32_t code) {
  ThrowForTable(Table::kFileHandle, location, code);
}

void ThrowFileSizingError(const FileLocation& location, std::uint32_t code) {
  ThrowForTable(Table::kSizing, location, code);
}

void ThrowFileReadError(const FileLocation& location, std::uint32_t code) {
  ThrowForAccess(Access::kRead, location, code);
}

void ThrowFileWriteError(const FileLocation& location, std::uint32_t code) {
  ThrowForAccess(Access::kWrite, location, code);
}

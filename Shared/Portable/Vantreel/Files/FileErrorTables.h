#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The three tables that turn the errno of a failed file call into a FileIOError class (Errors.h).
// Each raises the class with the given location and code, and returns for 0:
//
//   errno                                          file operation       file handle  sizing
//   ENOENT, EBADF                                  FileNotFoundError    same         same
//   ENOTDIR, ENAMETOOLONG, ELOOP, ENODEV, ENXIO,   DirectoryNotFound-   same         same
//     EXDEV                                          Error
//   EEXIST                                         FileFoundError       same         same
//   EACCES, EPERM, EROFS, EISDIR, ETXTBSY          FilePermissionError  same         same
//   ESPIPE, EOVERFLOW                              FileSeekError        FileIOError  FileIOError
//   EAGAIN, ENOLCK, EDEADLK                        FileLockError        same         same
//   ENOSPC, EDQUOT, EFBIG                          DiskFullError        same         same
//   any other (EIO, EBUSY, ENOTEMPTY, EMFILE ...)  FileIOError itself   same         same
//
// And the two tables of reads and writes at positions of open files:
//
//   errno                                          read                 write
//   ESPIPE, EOVERFLOW                              FileSeekError        FileSeekError
//   EACCES, EPERM, EROFS, EISDIR, EEXIST           FilePermissionError  FileIOError
//   ETXTBSY                                        FilePermissionError  FilePermissionError
//   EAGAIN, ENOLCK, EDEADLK                        FileLockError        FilePermissionError
//   ENOSPC, EDQUOT, EFBIG                          FileIOError          DiskFullError
//   any other (EIO, EBADF, EINVAL ...)             FileIOError itself   FileIOError itself

// The table of deletions, removals and directory creation.
void ThrowFileErrorForCode(const FileLocation& location, std::uint32_t code);
// The table of opening, closing and sizing queries of open files.
void ThrowFileHandleError(const FileLocation& location, std::uint32_t code);
// The table of flushing and setting the end of open files.
void ThrowFileSizingError(const FileLocation& location, std::uint32_t code);
// The table of reads (pread).
void ThrowFileReadError(const FileLocation& location, std::uint32_t code);
// The table of writes (pwrite).
void ThrowFileWriteError(const FileLocation& location, std::uint32_t code);

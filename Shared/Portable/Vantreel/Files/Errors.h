#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of file names and of the file layer. Callers mostly catch FileIOError and log its
// message.

// A path component holds a reserved byte (NUL, 1-31, " * / : < > ? \ |), or is too long to append.
class IllegalFileName : public DebuggableException {};
// A path component is "." or "..".
class IllegalFileNameReserved : public DebuggableException {};

// The root of every failure of file access. It carries an errno value (0 = none) and up to two
// location texts (empty = none). Its message is built at the first call of Message() or what() and
// then kept, so a range from Message() stays valid for the life of the object:
//   File error "class FileNotFoundError" on "/x/y" : "No such file or directory (errno 2)"
// that is the quoted class name, then ` on "first"`, ` and "second"` and ` : "description"` (see
// WindowsErrorDescription.h), each part only when its field is set. what() is the same bytes. If
// building the message fails, both give the class name instead. Copies carry the code and the
// locations and build their own message. Not an expected failure: one that escapes to the service's
// crash guard is reported as unexpected. Threads: one thread at a time (the message is cached
// inside).
class FileIOError : public DebuggableException {
 public:
  explicit FileIOError(std::uint32_t code = 0) noexcept : code_(code) {}
  FileIOError(const FileLocation& location, std::uint32_t code);
  FileIOError(const FileLocation& location, const FileLocation& second, std::uint32_t code);
  FileIOError(const FileIOError& other);
  FileIOError& operator=(const FileIOError& other);

  std::uint32_t Code() const noexcept { return code_; }
  UText<UTF8> Location() const noexcept { return location_.Text(); }
  UText<UTF8> SecondLocation() const noexcept { return second_.Text(); }

  const char* what() const noexcept override;
  UText<UTF8> Message() const override;

 private:
  std::uint32_t code_;
  CopiedUString<UTF8> location_;
  CopiedUString<UTF8> second_;
  mutable bool built_ = false;
  mutable CopiedUString<UTF8> message_;
  mutable std::string what_;
};

// An operation was given an empty location (code 0, no location).
class EmptyFileLocationError : public FileIOError {
 public:
  EmptyFileLocationError() noexcept : FileIOError(0) {}
};

// The parent of a location without any '/' was asked for (code 0, the location).
class InvalidFileLocation : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// The parent of the root was asked for (code 0, the location).
class RootHasNoParent : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// The item to copy, move or delete is missing, a file operation met a directory, or a table mapped
// ENOENT or EBADF (the location).
class FileNotFoundError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A directory operation found no directory at the location, or a table mapped a path error
// (ENOTDIR, ENAMETOOLONG, ELOOP, ENODEV, ENXIO, EXDEV).
class DirectoryNotFoundError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// The target of a copy or of a non-replacing move exists, a file stands where a directory chain is
// to be made, or a table mapped EEXIST (the target).
class FileFoundError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A replacing move where exactly one of source and target is a directory (code 0, that one).
class DirectoryFoundError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A new file was to be created where something exists (EEXIST, the location).
class FileExists : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A unique directory name was taken when the directory was created (code 0, no location).
class DirectoryExists : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// Creating a new file failed otherwise (errno, the location).
class FileCreateFailed : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// Making a unique directory failed (errno, the directory it was to be made in).
class DirectoryCreateFailed : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// Copying a file failed part way or for a reason without its own class (errno, source, target).
class FileCopyError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// Renaming failed, or a directory was to be moved across file systems (errno, source, target).
class FileMoveError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A table mapped EACCES, EPERM, EROFS, EISDIR or ETXTBSY.
class FilePermissionError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A table mapped EAGAIN, ENOLCK or EDEADLK.
class FileLockError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A table mapped ENOSPC, EDQUOT or EFBIG.
class DiskFullError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// Positioning in an open file failed, or the file-operation table mapped ESPIPE or EOVERFLOW.
class FileSeekError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// An item that must exist has no attributes (code 0, no location).
class InvalidFileAttrs : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A FileItem that found nothing was used, or its time could not be written (code 0, the location).
class FileItemError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
// A read or write met the end of the file (the location).
class EndOfFileError : public FileIOError {
 public:
  using FileIOError::FileIOError;
};

// A FileReadingLoop was to deliver bytes beyond the end of its file (the range ran past the size
// the file had when the loop began, or the file was shortened meanwhile).
class FileReadingLoopEndOfFileError : public NonDumpableDebuggableException {};
// FileLoop::Current was called on a loop whose location was not a directory.
class FileLoopUninitialized : public DebuggableException {};
// A text file holds a stretch in which no complete character of its encoding can be found. The
// message is "Text is not in the expected encoding {e}", e the encoding's label.
class ExpectedFileEncodingMismatch : public NonDumpableExceptionPL {
 public:
  explicit ExpectedFileEncodingMismatch(const IANANamedTextEncoding& encoding);
  const IANANamedTextEncoding& Encoding() const noexcept { return encoding_; }

 private:
  IANANamedTextEncoding encoding_;
};

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"

namespace WindowsPlatform {

// An open regular file for reading and writing: the type every writer takes (FileWriter, the file
// sinks). The opening rules of FileReadingPath apply; a directory gives EISDIR, which raises
// FilePermissionError. Each open closes a descriptor that is still open first, so one object can be
// re-targeted. The inherited Open opens for reading only.
// Ownership: not copied. Threads: one thread at a time.
class FileWritingPath : public FileReadingPath {
 public:
  struct OpenAlwaysTag {};
  struct CreateOrTruncateTag {};

  // A closed path, to be opened by one of the three operations below.
  FileWritingPath() noexcept = default;
  FileWritingPath(const FileLocation& location, OpenAlwaysTag) { OpenAlways(location); }
  FileWritingPath(const FileLocation& location, CreateOrTruncateTag) { CreateOrTruncate(location); }

  // Opens an existing file, keeping its content. When nothing exists at the location
  // (FileAttributes::Read), raises FileNotFoundError (the location, code 0) without opening; an
  // empty location raises EmptyFileLocationError, as every open does.
  void OpenExisting(const FileLocation& location);
  // Opens the file, creating a missing one and keeping the content of an existing one.
  void OpenAlways(const FileLocation& location);
  // Opens the file empty: a missing one is created, an existing one is cut to length 0 and keeps
  // its mode and owner.
  void CreateOrTruncate(const FileLocation& location);

  // Writes the file's data and metadata to the disk (fsync); a failure raises the class that
  // ThrowFileSizingError maps.
  void Flush();
  // Writes the file's data, and only the metadata needed to read it back (its size), to the disk
  // (fdatasync): the cheaper flush of a file that only grows, as the log file. Failures as Flush.
  void FlushData();
  // Starts writing the file's changed bytes in [offset, offset + length) to the disk without
  // waiting for them (length 0: to the end of the file), so that a later flush of the file or of
  // its volume finds less to write. Nothing is durable until that flush. Never fails: a refusal
  // only loses the head start.
  void StartWriteback(std::uint64_t offset = 0, std::uint64_t length = 0) const noexcept;
  // Makes the file exactly `size` bytes long (ftruncate: a longer file is cut, a shorter one grows
  // with zero bytes, sparse where the file system allows). A size above the largest file offset
  // raises FileSeekError (the location, 0); a failure raises the class ThrowFileSizingError maps.
  void SetSize(std::uint64_t size);

 private:
  // Flush and FlushData with the system call that each makes.
  void FlushWith(int (*flush)(int));
};

}  // namespace WindowsPlatform

// Flushes `path` as a retried operation named "FlushOnBrokenFilesystems": up to 8 attempts,
// pausing 16 ms before the second and doubling (16, 32 ... 1024 ms, 2,032 ms in all, through
// PauseBeforeRetry). A success at the first attempt is not reported; a later one is reported to
// the log with its attempt; the eighth failure is reported (no second location, attempt 8) and
// raised again unchanged. `location` names the file to the log. The pauses block the thread.
void FlushRetried(WindowsPlatform::FileWritingPath& path, const FileLocation& location,
                  FileRetryLog& log);
// The same with the path's own location and a plain FileRetryLog.
void FlushRetried(WindowsPlatform::FileWritingPath& path);

// Makes the names created, renamed or removed in the folder durable (opens it and fsyncs it); a
// failure of either raises the class that ThrowFileSizingError maps, naming the folder.
void FlushFolder(const FileLocation& folder);
// Makes every change made so far on the volume (file system) that holds `item`, a file or folder,
// durable: the data, sizes and names of all its files, in one device flush however many files
// changed (opens the item and syncfs on it). A failure of either raises the class that
// ThrowFileSizingError maps, naming the item; the failure does not tell which file's data was lost.
void FlushVolume(const FileLocation& item);
// The volume that holds `item` (its device, following links): two items with the same volume are
// made durable by one FlushVolume. A failure raises the class that ThrowFileSizingError maps.
std::uint64_t VolumeOf(const FileLocation& item);

/*
 * Opens a file for writing in three ways that share one order: close the old descriptor, record
 * the new location, open. Flushing, resizing and early writeback then act on that descriptor;
 * failed flush and resize calls become exceptions that name the location, while a failed writeback
 * is ignored. The free functions work by name on a folder or volume, or repeat Flush with pauses.
 */
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

namespace {

constexpr unsigned kFlushAttempts = 8;
constexpr std::int64_t kFirstFlushPauseMicroseconds = 16'000;

// FlushFolder and FlushVolume: `flush` of the item's path.
void FlushByName(const FileLocation& item, std::uint32_t (*flush)(const char*)) {
  // The helper answers 0 for success and an error number otherwise, so the error is taken from its
  // result, not from errno.
  if (const std::uint32_t error = flush(item.NativePath().begin())) {
    ThrowFileSizingError(item, error);
  }
}

}  // namespace

namespace WindowsPlatform {

void FileWritingPath::OpenExisting(const FileLocation& location) {
  Close();
  SetLocation(location);
  if (location.IsEmpty()) {
    throw EmptyFileLocationError();
  }
  // The file can still vanish between this check and the open; without O_CREAT the open then
  // creates nothing.
  if (FileAttributes::Read(location) == FileAttributes::kMissing) {
    throw FileNotFoundError(location, 0);
  }
  OpenWith(O_RDWR);
}

void FileWritingPath::OpenAlways(const FileLocation& location) {
  Close();
  SetLocation(location);
  OpenWith(O_RDWR | O_CREAT);
}

void FileWritingPath::CreateOrTruncate(const FileLocation& location) {
  Close();
  SetLocation(location);
  OpenWith(O_RDWR | O_CREAT | O_TRUNC);
}

void FileWritingPath::Flush() { FlushWith(&fsync); }

void FileWritingPath::FlushData() { FlushWith(&fdatasync); }

void FileWritingPath::FlushWith(int (*flush)(int)) {
  // Restarts a flush that a signal interrupted; errno is read straight after the failure, before
  // another call can change it.
  if (RetryOnInterrupt([&] { return flush(Descriptor()); }) != 0) {
    ThrowFileSizingError(Location(), static_cast<std::uint32_t>(errno));
  }
}

void FileWritingPath::StartWriteback(std::uint64_t offset, std::uint64_t length) const noexcept {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // off_t is signed, so larger values cannot be passed on. Skipping them is harmless, as the call
  // is only a head start for a later flush.
  if (offset <= kLargest && length <= kLargest) {
    ::sync_file_range(Descriptor(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
  }
}

void FileWritingPath::SetSize(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw FileSeekError(Location(), 0);
  }
  if (RetryOnInterrupt([&] { return ftruncate(Descriptor(), static_cast<off_t>(size)); }) != 0) {
    ThrowFileSizingError(Location(), static_cast<std::uint32_t>(errno));
  }
}

}  // namespace WindowsPlatform

void FlushFolder(const FileLocation& folder) { FlushByName(folder, &SyncFolder); }

void FlushVolume(const FileLocation& item) { FlushByName(item, &SyncFileSystem); }

std::uint64_t VolumeOf(const FileLocation& item) {
  std::uint64_t volume = 0;
  // The device number is returned only when the error is 0.
  if (const std::uint32_t error = FileSystemDevice(item.NativePath().begin(), volume)) {
    ThrowFileSizingError(item, error);
  }
  return volume;
}

void FlushRetried(WindowsPlatform::FileWritingPath& path, const FileLocation& location,
                  FileRetryLog& log) {
  // The lambda ignores the location it is handed, since the path is already open; that location
  // serves the log.
  RetryFileOperation([&](const FileLocation&) { path.Flush(); }, "FlushOnBrokenFilesystems",
                     location, log, kFlushAttempts, kFirstFlushPauseMicroseconds);
}

void FlushRetried(WindowsPlatform::FileWritingPath& path) {
  FileRetryLog log;
  FlushRetried(path, path.Location(), log);
}

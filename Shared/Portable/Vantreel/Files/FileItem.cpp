/*
 * Looks up a location and keeps a snapshot of what was there. Find resets the item, takes the
 * attribute word from FileAttributes::Read and the size and times from statx, and sets found_ only
 * when both succeeded. Check turns a missing result into an exception for the calls that need a
 * found item. SetLastWriteTime changes the file first and the snapshot after it.
 */
#include "Shared/Portable/Vantreel/Files/FileItem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Time/FileTime.h"

namespace {

timespec ToTimespec(const struct statx_timestamp& stamp) {
  timespec time{};
  time.tv_sec = static_cast<std::time_t>(stamp.tv_sec);
  time.tv_nsec = static_cast<long>(stamp.tv_nsec);
  return time;
}

}  // namespace

FileItem::FileItem(const FileLocation& location) {
  Find(location);
  Check();
}

bool FileItem::Find(const FileLocation& location) {
  FileLocation looked = location;  // may be this item's own location
  *this = FileItem();
  location_ = std::move(looked);
  name_ = location_.NameText();
  // Stands when no better errno turns up, as for an empty location or an item that appears between
  // the two lookups.
  lookupError_ = ENOENT;
  const std::uint32_t attributes = FileAttributes::Read(location_);
  if (attributes == FileAttributes::kMissing) {
    // The lookup's own error for the location: ENOTDIR, EACCES or ELOOP tell more than absence.
    struct stat status {};
    if (!location_.IsEmpty() && lstat(location_.NativePath().begin(), &status) != 0) {
      lookupError_ = static_cast<std::uint32_t>(errno);
    }
    return false;
  }
  const AutoUString<UTF8> path = location_.NativePath();
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  struct statx status;
  // The item a link points at; the link itself when it dangles.
  if (statx(AT_FDCWD, path.begin(), 0, mask, &status) != 0 &&
      statx(AT_FDCWD, path.begin(), AT_SYMLINK_NOFOLLOW, mask, &status) != 0) {
    lookupError_ = static_cast<std::uint32_t>(errno);
    return false;
  }
  // Up to here only the location, the name and the error were stored, so a failed lookup leaves
  // size, times and attributes at zero.
  found_ = true;
  attributes_ = attributes;
  size_ = S_ISDIR(status.stx_mode) ? 0 : status.stx_size;
  // statx can succeed without supplying a birth time; only stx_mask tells whether stx_btime was
  // filled in.
  creation_ =
      ToTimespec((status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime);
  lastAccess_ = ToTimespec(status.stx_atime);
  lastWrite_ = ToTimespec(status.stx_mtime);
  return true;
}

void FileItem::Check() const {
  if (!found_) {
    throw FileItemError(location_, lookupError_);
  }
}

bool FileItem::IsDirectory() const noexcept {
  return found_ && (attributes_ & FileAttributes::kDirectory) != 0;
}

Time FileItem::CreationTime() const noexcept { return FileTimeToTime(creation_); }

Time FileItem::LastAccessTime() const noexcept { return FileTimeToTime(lastAccess_); }

Time FileItem::LastWriteTime() const {
  Check();
  return FileTimeToTime(lastWrite_);
}

void FileItem::SetLastWriteTime(Time time) {
  Check();
  const timespec lastWrite = TimeToFileTime(time);
  // The first element is the access time, the second the write time. The flag 0 in the call below
  // follows a symbolic link, so the time changed belongs to the same item whose times Find
  // reports.
  const timespec times[2] = {{0, UTIME_OMIT}, lastWrite};
  if (utimensat(AT_FDCWD, location_.NativePath().begin(), times, 0) != 0) {
    throw FileItemError(location_, static_cast<std::uint32_t>(errno));
  }
  lastWrite_ = lastWrite;
}

FileItem ConstructFileItem(const FileLocation& location) { return FileItem(location); }

Time TruncateToEvenSecond(Time time) {
  // For 5.2 s, 5,200,000 / 1,000,000 gives 5, clearing bit 0 gives 4, and the result is 4,000,000.
  return ((time / kMicrosecondsPerSecond) & ~static_cast<Time>(1)) * kMicrosecondsPerSecond;
}

#pragma once
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// A FileItem is what one lookup of a location found: a found flag, the attribute word
// (FileAttributes.h), the 64-bit size (0 for a directory), the creation time (the birth time where
// the file system keeps one, else the last status change), the last-access and last-write times,
// and the name (the location's last component). A symbolic link reports the size and times of the
// item it points at (its own when it dangles). The item is not refreshed by later changes to the
// file. The empty item has the flag clear, a zeroed record and an empty location.
// Ownership: a value. Threads: one thread at a time.
class FileItem {
 public:
  FileItem() = default;
  // Find, then Check: raises FileItemError when nothing is there, also for an empty location.
  explicit FileItem(const FileLocation& location);

  // Stores the location, looks it up and returns whether something was found. Raises nothing: an
  // empty location, or one holding a NUL byte, is not found (ENOENT).
  bool Find(const FileLocation& location);
  // Raises FileItemError (the location, and the lookup's error: ENOENT for nothing there, ENOTDIR,
  // EACCES, ELOOP ...) when the last lookup found nothing.
  void Check() const;
  bool IsFound() const noexcept { return found_; }

  // Answered from the stored location and record without a check.
  const FileLocation& Location() const noexcept { return location_; }
  UText<UTF8> NameText() const noexcept { return name_.Text(); }
  // The name as a validated FileName (its failures).
  FileName Name() const { return FileName(name_.Text()); }
  std::uint32_t Attributes() const noexcept { return attributes_; }
  bool IsDirectory() const noexcept;
  std::uint64_t Size() const noexcept { return size_; }
  Time CreationTime() const noexcept;
  Time LastAccessTime() const noexcept;

  // Check, then the last-write time.
  Time LastWriteTime() const;
  // Check, then sets the file's last-write time (utimensat; the access time is left alone) and,
  // once that succeeded, the item's. A failure raises FileItemError (the location, errno). Callers
  // that want the times the relay writes pass TruncateToEvenSecond(time).
  void SetLastWriteTime(Time time);

 private:
  bool found_ = false;
  // Why the last lookup found nothing.
  std::uint32_t lookupError_ = ENOENT;
  FileLocation location_;
  CopiedUString<UTF8> name_;
  std::uint32_t attributes_ = 0;
  std::uint64_t size_ = 0;
  timespec creation_{};
  timespec lastAccess_{};
  timespec lastWrite_{};
};

// The same as the FileItem constructor.
FileItem ConstructFileItem(const FileLocation& location);

// The time cut down to a whole, even number of seconds: (time / 1,000,000, towards zero, with bit 0
// cleared) * 1,000,000 ("3.999999 s" gives 2 s, "4 s" stays). Defined for times from 1970 on.
Time TruncateToEvenSecond(Time time);

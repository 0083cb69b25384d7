#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// The static files the server has just served, kept open so that the next answer of the same file
// needs one look at its path (statx) instead of an open, an fstat and a close. A kept file is
// served again only while its path still leads to it: the look must find a regular file with the
// same device and inode (the kept descriptor holds the inode, so its number cannot be given to
// another file meanwhile) and the same mode, owners and status change time (FileAccess: an ACL
// set on the file leaves its mode alone but moves that time, as a write does); its size and last
// write time are then the look's own. Anything else (the path gone, replaced by another file or a
// link, a folder on the way replaced, the file's access changed or the file written) drops the
// kept file and opens the path as if nothing were kept, with that open's answer.
// The look follows no link at the end of the path; a link swapped in higher up can only lead to
// the kept inode itself, which was opened without following any link.
// Bounds: at most kMostFiles kept. One unused for kIdleMicroseconds is closed within
// kIdleCheckMicroseconds more, whether or not any file is asked for meanwhile: the owner wakes by
// NextIdleClose and calls CloseIdle (every open calls it too). A deleted file's space is freed
// then, or once its last answer ends. When full, files are opened and served without being kept.
// Ownership: the kept descriptors, shared with the paths handed out (the last holder closes).
// Threads: the service thread only; the clock is CurrentClock().
class ServedFileCache {
 public:
  static constexpr std::size_t kMostFiles = 1024;
  static constexpr std::int64_t kIdleMicroseconds = 10'000'000;
  // The kept files are looked over for idle ones at most this often.
  static constexpr std::int64_t kIdleCheckMicroseconds = 1'000'000;

  ServedFileCache() = default;
  ServedFileCache(const ServedFileCache&) = delete;
  ServedFileCache& operator=(const ServedFileCache&) = delete;

  // Opens into `path` the file below the directory (FileReadingPath::OpenBelow with the
  // directory's descriptor), or the kept file when its path still leads to it, and keeps what it
  // opened. Raises as OpenBelow does, and then keeps nothing for the path.
  void Open(WindowsPlatform::FileReadingPath& path, int directoryDescriptor,
            const FileLocation& directory, std::span<const FileName> names);
  // The same for a location the caller resolved itself (the download cache's files), opened as
  // FileReadingPath::OpenToServe opens it: its look follows links, as that open does, and must
  // find the file the kept descriptor holds. Raises as OpenToServe does.
  void OpenAt(WindowsPlatform::FileReadingPath& path, const FileLocation& location);

  // Closes the files unused for kIdleMicroseconds at `now` (monotonic), when NextIdleClose has
  // come; one comparison otherwise.
  void CloseIdle(std::int64_t now) {
    if (now >= idleCloseDue_) {
      CloseIdleNow(now);
    }
  }
  // When CloseIdle next has a file to close (or may have: a file used since is kept on);
  // Clock::kNoDeadline while nothing is kept.
  std::int64_t NextIdleClose() const noexcept { return idleCloseDue_; }

  std::size_t CountForTest() const noexcept { return kept_.size(); }

 private:
  struct Kept {
    std::shared_ptr<const HandleHolder> descriptor;
    FileLocation location;
    WindowsPlatform::FileIdentity identity;
    WindowsPlatform::FileAccess access;
    std::int64_t lastUse = 0;
  };
  // Serves the kept file for `key` into `path` when its path (`key` below the directory, or
  // absolute with AT_FDCWD; `lookFlags` for statx) still leads to it; else drops it. False when
  // nothing was served.
  bool TakeKept(WindowsPlatform::FileReadingPath& path, int directoryDescriptor,
                const std::string& key, int lookFlags, std::int64_t now);
  // Keeps what `path` just opened under the key, when there is room.
  void Keep(std::string key, WindowsPlatform::FileReadingPath& path, std::int64_t now);
  // Looks over the kept files: closes the idle ones and sets when to look next.
  void CloseIdleNow(std::int64_t now);

  // By the path below the directory, names joined by '/', or by the absolute location (which
  // begins with '/', as no joined path does).
  std::unordered_map<std::string, Kept> kept_;
  // The key of the path being opened (names joined, or the location).
  std::string joined_;
  // No look before this (kIdleCheckMicroseconds after the last one).
  std::int64_t nextIdleCheck_ = 0;
  // NextIdleClose: when the file of the oldest use known at the last look (or the first kept
  // since) goes idle, never before nextIdleCheck_; uses since only make it early.
  std::int64_t idleCloseDue_ = std::numeric_limits<std::int64_t>::max();
};

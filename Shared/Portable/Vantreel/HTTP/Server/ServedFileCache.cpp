/*
 * Opens files for serving, reusing a descriptor kept from an earlier answer when one statx shows
 * that the path still leads to the same unchanged file. Open and OpenAt each build a key in
 * joined_, close what has gone idle and try TakeKept; on a miss they open the path and hand the
 * result to Keep. Keep and CloseIdleNow maintain the deadline that CloseIdle compares with the
 * clock.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/FileTime.h"

void ServedFileCache::Open(WindowsPlatform::FileReadingPath& path, int directoryDescriptor,
                           const FileLocation& directory, std::span<const FileName> names) {
  // Joined into storage the cache keeps: a file served again costs no string.
  WindowsPlatform::JoinNamesInto(joined_, names);
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  CloseIdle(now);
  if (!joined_.empty() &&
      TakeKept(path, directoryDescriptor, joined_, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, now)) {
    return;
  }
  path.OpenBelow(directoryDescriptor, directory, names, joined_);
  if (!joined_.empty()) {
    Keep(joined_, path, now);
  }
}

void ServedFileCache::OpenAt(WindowsPlatform::FileReadingPath& path, const FileLocation& location) {
  // The key is the path the open takes (a location with a NUL byte is the open's to refuse).
  const std::string_view text = location.Text().View();
  joined_.assign(text.substr(0, text.find('\0')));
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  CloseIdle(now);
  // A NUL makes joined_ shorter than the text, so a cut path is never looked up or kept. A
  // relative location is left out too, since its key could equal one that Open joined below a
  // directory.
  const bool absolute = joined_.size() == text.size() && !text.empty() && text.front() == '/';
  if (absolute && TakeKept(path, AT_FDCWD, joined_, AT_NO_AUTOMOUNT, now)) {
    return;
  }
  path.OpenToServe(location);
  if (absolute) {
    Keep(joined_, path, now);
  }
}

void ServedFileCache::Keep(std::string key, WindowsPlatform::FileReadingPath& path,
                           std::int64_t now) {
  // Nothing is evicted for a newcomer: room returns only when a kept file goes idle or TakeKept
  // drops one.
  if (kept_.size() >= kMostFiles) {
    return;
  }
  // Only the first file sets the deadline. One added later was used later, so it cannot go idle
  // before the time already set.
  if (kept_.empty()) {
    idleCloseDue_ = std::max(nextIdleCheck_, now + kIdleMicroseconds);
  }
  kept_.emplace(std::move(key), Kept{path.Share(), path.Location(), path.OpenedIdentity(),
                                     path.OpenedAccess(), now});
}

bool ServedFileCache::TakeKept(WindowsPlatform::FileReadingPath& path, int directoryDescriptor,
                               const std::string& key, int lookFlags, std::int64_t now) {
  const auto found = kept_.find(key);
  if (found == kept_.end()) {
    return false;
  }
  Kept& kept = found->second;
  struct statx status {};
  const bool same =
      ::statx(directoryDescriptor, key.c_str(), lookFlags,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE |
                  STATX_MTIME | STATX_CTIME,
              &status) == 0 &&
      S_ISREG(status.stx_mode) &&
      WindowsPlatform::FileIdentity{makedev(status.stx_dev_major, status.stx_dev_minor),
                                    status.stx_ino} == kept.identity &&
      WindowsPlatform::FileAccess{status.stx_mode, status.stx_uid, status.stx_gid,
                                  status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec} ==
          kept.access;
  if (!same) {
    // The stale entry must go before the path is opened again, because emplace in Keep would leave
    // an existing key's old descriptor in place.
    kept_.erase(found);
    return false;
  }
  const timespec lastWrite{static_cast<std::time_t>(status.stx_mtime.tv_sec),
                           static_cast<long>(status.stx_mtime.tv_nsec)};
  path.AdoptShared(kept.descriptor, kept.location, status.stx_size, FileTimeToTime(lastWrite),
                   kept.identity, kept.access);
  kept.lastUse = now;
  return true;
}

void ServedFileCache::CloseIdleNow(std::int64_t now) {
  nextIdleCheck_ = now + kIdleCheckMicroseconds;
  std::int64_t oldest = now;
  for (auto kept = kept_.begin(); kept != kept_.end();) {
    if (now - kept->second.lastUse >= kIdleMicroseconds) {
      kept = kept_.erase(kept);
    } else {
      oldest = std::min(oldest, kept->second.lastUse);
      ++kept;
    }
  }
  // At 20 s, a file last used at 10 s is closed. If the oldest one left was used at 15 s, the next
  // look is due at 25 s; if at 10.2 s, it waits until 21 s, the earliest next check.
  idleCloseDue_ = kept_.empty() ? Clock::kNoDeadline
                                : std::max(nextIdleCheck_, oldest + kIdleMicroseconds);
}

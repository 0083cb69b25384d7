/*
 * Each predicate takes a fresh fstat of the open descriptor. Opening by name has two stages: lstat
 * turns away unsuitable entries before any open, then the ownership predicate judges what was
 * really opened.
 */
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"

namespace {

struct stat StatusOf(const WindowsPlatform::FileReadingPath& file) {
  struct stat status {};
  if (::fstat(file.Descriptor(), &status) != 0) {
    ThrowFileHandleError(file.Location(), static_cast<std::uint32_t>(errno));
  }
  return status;
}

}  // namespace

bool IsRelayOwnedRegularFile(const WindowsPlatform::FileReadingPath& file) {
  const struct stat status = StatusOf(file);
  if (!S_ISREG(status.st_mode)) {
    return false;
  }
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

bool OpenRelayOwnedFileBelow(WindowsPlatform::FileReadingPath& path, const FileLocation& directory,
                             const FileName& name) {
  struct stat entry {};
  const FileLocation location = directory.Child(name);
  // lstat describes a link itself, so a symbolic link fails S_ISREG below.
  if (::lstat(location.Text().StdString().c_str(), &entry) != 0) {
    ThrowFileHandleError(location, static_cast<std::uint32_t>(errno));
  }
  if (!S_ISREG(entry.st_mode)) {
    return false;
  }
  const FileName names[] = {name};
  path.OpenBelow(directory, names);
  // The entry may change between lstat and open, so its type is tested again, now with the owner.
  if (!IsRelayOwnedRegularFile(path)) {
    path.Close();
    return false;
  }
  return true;
}


bool IsWritableByGroupOrOthers(const WindowsPlatform::FileReadingPath& file) {
  // Mode 0664 leaves 0020, so true; 0644 leaves 0, so false.
  return (StatusOf(file).st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

#include "Shared/Portable/Vantreel/Files/FileOwnership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"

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
  return S_ISREG(status.st_mode) && (status.st_uid == 0 || status.st_uid == ::geteuid());
}

bool IsWritableByGroupOrOthers(const WindowsPlatform::FileReadingPath& file) {
  return (StatusOf(file).st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

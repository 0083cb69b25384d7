/*
 * Turns statvfs figures into bytes and tests a request against the free space to be kept.
 */
#include "Relay/Volume/VolumeSpace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"

namespace {

constexpr std::uint64_t kMostMarginBytes = 64ull << 20;

}  // namespace

bool VolumeSpace::WouldPassMargin(std::uint64_t bytes) const noexcept {
  const std::uint64_t margin = FreeSpaceMargin(totalBytes);
  // The first test also keeps the subtraction from wrapping below zero.
  return availableBytes < margin || bytes > availableBytes - margin;
}

VolumeSpace ReadVolumeSpace(const FileLocation& location) {
  const AutoUString<UTF8> path = location.NativePath();
  struct statvfs volume {};
  if (::statvfs(path.begin(), &volume) != 0) {
    ThrowFileHandleError(location, static_cast<std::uint32_t>(errno));
  }
  // Falls back to f_bsize where f_frsize is reported as 0.
  const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(volume.f_blocks) * unit,
                     static_cast<std::uint64_t>(volume.f_bavail) * unit};
}

std::uint64_t FreeSpaceMargin(std::uint64_t totalBytes) noexcept {
  // A 1 GiB volume keeps 10,737,418 bytes; from 6.25 GiB up the 64 MiB cap applies.
  return std::min(totalBytes / 100, kMostMarginBytes);
}

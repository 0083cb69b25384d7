#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The size of the volume that holds a location and the bytes on it that the relay's account may
// still take (statvfs: f_blocks and f_bavail in units of f_frsize).
struct VolumeSpace {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;

  // Taking `bytes` more would leave less than the margin free (FreeSpaceMargin).
  bool WouldPassMargin(std::uint64_t bytes) const noexcept;
};

// How intake reads the space of its volume: ReadVolumeSpace, or a test's own.
using VolumeSpaceRead = std::function<VolumeSpace(const FileLocation& location)>;

// statvfs of the location; a failure raises the file error of its errno (FileNotFoundError, ...).
// Threads: any.
VolumeSpace ReadVolumeSpace(const FileLocation& location);

// The free space that intake leaves to the forwarder, so that it can still pack and send what it
// holds: 1% of the volume, at most 64 MiB.
std::uint64_t FreeSpaceMargin(std::uint64_t totalBytes) noexcept;

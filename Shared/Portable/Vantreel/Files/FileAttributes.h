#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The attribute word of an item: the few bits of the item's state that file operations look at,
// read from lstat (and stat for a symbolic link's target). 0xFFFFFFFF means that nothing exists at
// the location.
class FileAttributes {
 public:
  static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;
  // The owner may not write the item (the owner-write mode bit is clear).
  static constexpr std::uint32_t kReadOnly = 0x1;
  // The item, or the item a symbolic link points at, is a directory.
  static constexpr std::uint32_t kDirectory = 0x10;
  // The item is a symbolic link (never followed by removals).
  static constexpr std::uint32_t kReparsePoint = 0x400;

  // The word of the location; kMissing when lstat fails or the location is empty. Raises nothing.
  static std::uint32_t Read(const FileLocation& location);
};

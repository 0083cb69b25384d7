/*
 * Creates the file in the constructor and ties its deletion to the shared count: both assignment
 * and destruction first ask whether this holder is the last.
 */
#include "Shared/Portable/Vantreel/Files/SharedTemporaryFile.h"

#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

SharedTemporaryFile::SharedTemporaryFile() : location_(CreateTemporaryFile(kTemporaryFilePrefix)) {}

SharedTemporaryFile::SharedTemporaryFile(const FileLocation& directory)
    : location_(CreateUniqueFileChecked(directory, kTemporaryFilePrefix)) {}

SharedTemporaryFile& SharedTemporaryFile::operator=(const SharedTemporaryFile& other) {
  if (this != &other && !(location_ == other.location_)) {
    // Must precede the base assignment, which replaces the count that IsUnique asks about.
    DeleteFileIfLast();
    ReferenceCounterPL::operator=(other);
    location_ = other.location_;
  }
  return *this;
}

// The body runs before the base and location_ are destroyed, so both are still usable here.
SharedTemporaryFile::~SharedTemporaryFile() { DeleteFileIfLast(); }

void SharedTemporaryFile::DeleteFileIfLast() noexcept {
  if (!IsUnique()) {
    return;
  }
  try {
    DeleteFileItemChecked(location_);
  } catch (const std::exception&) {
    // The last holder goes either way; a file that cannot be deleted stays behind.
  }
}

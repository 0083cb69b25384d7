#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// A scratch directory: a new, uniquely named directory (prefix "temp", mode 0700) that exists from
// construction until destruction, when it is deleted with everything in it (DeleteTreeChecked:
// symbolic links inside are removed as links, never followed). A failed deletion is not raised:
// when the debug channel is enabled, "Unable to delete TemporaryDirectoryLocation " and the
// directory's path go to FoundationLog as one line.
// Ownership: owns the directory; not copied. Threads: one thread at a time.
class TemporaryDirectoryLocation {
 public:
  // Creates the directory inside `parent` (CreateUniqueDirectoryChecked: DirectoryCreateFailed
  // when that fails, EmptyFileLocationError for an empty parent).
  explicit TemporaryDirectoryLocation(const FileLocation& parent);
  ~TemporaryDirectoryLocation();
  TemporaryDirectoryLocation(const TemporaryDirectoryLocation&) = delete;
  TemporaryDirectoryLocation& operator=(const TemporaryDirectoryLocation&) = delete;

  const FileLocation& Location() const noexcept { return location_; }

 private:
  FileLocation location_;
};

/*
 * Creates the file first, then opens it, and records its fate in one flag. The commits set that
 * flag only after the move has succeeded, so a move that throws leaves the file to the destructor.
 */
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"

#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

TemporaryFileLocation::TemporaryFileLocation()
    : location_(CreateTemporaryFile(kTemporaryFilePrefix)) {
  Open();
}

TemporaryFileLocation::TemporaryFileLocation(const FileLocation& location)
    : location_(CreateTemporaryFileIn(location, kTemporaryFilePrefix)) {
  Open();
}

TemporaryFileLocation::~TemporaryFileLocation() {
  if (!committed_) {
    DiscardTemporaryFile(path_, location_);
  }
}

void TemporaryFileLocation::Commit(const FileLocation& target) {
  path_.Close();
  MoveFileRetried(location_, target);
  committed_ = true;
}

void TemporaryFileLocation::CommitReplacing(const FileLocation& target) {
  path_.Close();
  ForceMoveFileRetried(location_, target);
  committed_ = true;
}

void TemporaryFileLocation::Open() {
  // A throw from here ends a constructor, and the destructor then never runs, so the guard does
  // the deletion.
  TemporaryFileGuard guard(path_, location_);
  path_.CreateOrTruncate(location_);
  guard.Keep();
}

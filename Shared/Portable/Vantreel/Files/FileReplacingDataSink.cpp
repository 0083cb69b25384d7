/*
 * Streams data into a temporary file and puts it in the target's place at End. An open path marks
 * an unfinished stream: Begin, SetTarget and the destructor test for it and remove the leftover
 * file, while End requires it.
 */
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

namespace {

constexpr int kOpenAttempts = 6;

}  // namespace

FileReplacingDataSink::~FileReplacingDataSink() {
  if (path_.IsOpen()) {
    DiscardTemporaryFile(path_, temporary_);
  }
}

void FileReplacingDataSink::SetTarget(const FileLocation& target,
                                      const FileLocation& temporaryLocation) {
  if (path_.IsOpen()) {
    TemporaryFileGuard guard(path_, temporary_);  // deletes the file also when the close fails
    path_.Close();
    // After a successful close the guard steps back, so that a failure of the deletion below
    // reaches the caller.
    guard.Keep();
    DeleteFileItemChecked(temporary_);
  }
  writer_ = FileWriter();
  target_ = target;
  temporaryLocation_ = temporaryLocation;
}

void FileReplacingDataSink::Begin() {
  if (path_.IsOpen()) {
    DiscardTemporaryFile(path_, temporary_);
  }
  writer_ = FileWriter();
  for (int attempt = 1;; ++attempt) {
    temporary_ = CreateTemporaryFileIn(temporaryLocation_, kTemporaryFilePrefix);
    try {
      path_.CreateOrTruncate(temporary_);
      break;
    } catch (const FileIOError&) {
      DiscardTemporaryFile(path_, temporary_);
      if (attempt == kOpenAttempts) {
        throw;
      }
    }
  }
  writer_.Attach(path_, 0);
}

void FileReplacingDataSink::End() {
  VYD_REQUIRE(path_.IsOpen());
  writer_ = FileWriter();
  if (committer_ != nullptr) {
    committer_->Commit(path_, temporary_, target_);
    return;
  }
  TemporaryFileGuard guard(path_, temporary_);
  path_.Flush();
  path_.Close();
  ForceMoveFileRetried(temporary_, target_);
  // The move has used up the temporary name, so the guard is released before the folder flush,
  // whose failure must not set off a deletion.
  guard.Keep();
  FlushFolder(GetParentFileLocation(target_));
}

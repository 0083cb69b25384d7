#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The name prefix of every temporary file of the relay's file objects (TemporaryFileLocation,
// FileReplacingDataSink, SharedTemporaryFile).
inline constexpr UText<UTF8> kTemporaryFilePrefix = "tarvok";

// Gets rid of an unfinished temporary file: closes `path` when it is open and deletes the file at
// `location` with one attempt of DeleteFileItemChecked (an empty location deletes nothing). Every
// failure is swallowed: the callers are destructors and clean-ups on the way to another failure.
void DiscardTemporaryFile(WindowsPlatform::FileWritingPath& path,
                          const FileLocation& location) noexcept;

// Discards a temporary file when the scope it guards is left by an exception, that is unless Keep
// was called first. Borrows the path and the location.
class TemporaryFileGuard {
 public:
  TemporaryFileGuard(WindowsPlatform::FileWritingPath& path, const FileLocation& location) noexcept
      : path_(path), location_(location) {}
  ~TemporaryFileGuard() {
    if (!kept_) {
      DiscardTemporaryFile(path_, location_);
    }
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  void Keep() noexcept { kept_ = true; }

 private:
  WindowsPlatform::FileWritingPath& path_;
  const FileLocation& location_;
  bool kept_ = false;
};

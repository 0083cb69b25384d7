#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

// A new, uniquely named file (prefix "tarvok", mode 0600) held open for writing until it is
// committed: moved to its target, or deleted when the object goes uncommitted. The way to replace a
// stored file safely: make one for the target (or its directory), write the content completely
// through Path(), then CommitReplacing(target); any exception before that destroys the object,
// which deletes the file, and the target was never touched.
// Ownership: owns the file and its descriptor; not copied. Threads: one thread at a time.
class TemporaryFileLocation {
 public:
  // The file in the relay's temporary folder (CreateTemporaryFile: TemporaryDirectory(), created
  // when missing).
  TemporaryFileLocation();
  // The file inside `location` when that is an existing directory, otherwise beside it in its
  // parent, so that a file made for a target lies in the target's directory. No directory is
  // created: a missing one raises Windows::Error (ENOENT); a location without a usable parent
  // raises RootHasNoParent or InvalidFileLocation, an empty one EmptyFileLocationError. A failing
  // open deletes the new file before its failure is raised.
  explicit TemporaryFileLocation(const FileLocation& location);
  // Unless committed: closes the file when open and deletes it (one attempt); every failure is
  // swallowed.
  ~TemporaryFileLocation();
  TemporaryFileLocation(const TemporaryFileLocation&) = delete;
  TemporaryFileLocation& operator=(const TemporaryFileLocation&) = delete;

  const FileLocation& Location() const noexcept { return location_; }
  // The open file, for a FileWriter; it may be closed early (Commit closes it anyway).
  WindowsPlatform::FileWritingPath& Path() noexcept { return path_; }

  // Closes the file when open and moves it to `target`, which must not exist, as the retried
  // operation "MoveFile" (MoveFileRetried: 9 attempts, pauses through PauseBeforeRetry). On
  // success the object is committed and inert; a failure is raised and leaves it uncommitted, so
  // the destructor deletes the file.
  void Commit(const FileLocation& target);
  // The same, replacing an existing file at `target` ("ForceMoveFile", ForceMoveFileRetried).
  void CommitReplacing(const FileLocation& target);
  bool IsCommitted() const noexcept { return committed_; }

 private:
  void Open();

  FileLocation location_;
  WindowsPlatform::FileWritingPath path_;
  bool committed_ = false;
};

#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/ReferenceCounterPL.h"

// A new, uniquely named, empty temporary file (prefix "tarvok", mode 0600) shared by copies: the
// last holder to go deletes it (one attempt, every failure swallowed). The owner writes the file by
// its location.
// Ownership: copies share the file and one count. Threads: the count is not locked, so every copy
// of one file stays on one thread (MakeFileDeletingLocation in SharedFileHolders.h is the owner for
// several threads).
class SharedTemporaryFile : public ReferenceCounterPL {
 public:
  // The file in the relay's temporary folder (CreateTemporaryFile: TemporaryDirectory(), created
  // when missing).
  SharedTemporaryFile();
  // The file in `directory`, which must exist (CreateUniqueFileChecked: Windows::Error otherwise).
  explicit SharedTemporaryFile(const FileLocation& directory);
  SharedTemporaryFile(const SharedTemporaryFile& other) = default;
  // When this is the last holder of its own file, deletes that file first; then shares the
  // other's file. Assigning a holder of the same file changes nothing.
  SharedTemporaryFile& operator=(const SharedTemporaryFile& other);
  ~SharedTemporaryFile() override;

  const FileLocation& Location() const noexcept { return location_; }

 private:
  void DeleteFileIfLast() noexcept;

  FileLocation location_;
};

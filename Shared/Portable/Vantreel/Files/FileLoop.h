#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/DirectorySearch.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The listing of one directory's entries that match a pattern, for components that walk their
// folders:
//
//   for (FileLoop loop(folder, "*.txt"); loop.HasMore(); loop.Next()) {
//     const FileItem& item = loop.Current();
//     ...
//   }
//
// The walk is a DirectorySearch (its rules on names, patterns, validation and order). A location
// where nothing is, or something that is not a directory (a symbolic link to one is followed),
// gives a loop that is not started and has no entries; that is not an error. An empty location
// raises EmptyFileLocationError.
// Ownership: owns its walk; not copied. Threads: one thread at a time.
class FileLoop {
 public:
  explicit FileLoop(const FileLocation& directory, UText<UTF8> pattern = UText<UTF8>(),
                    bool validateNames = false);
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;

  // Starts a new walk over `directory` (which must be a directory that exists; the caller checks),
  // closing the current one.
  void Open(const FileLocation& directory, UText<UTF8> pattern, bool validateNames);
  // True while an entry is current.
  bool HasMore() const noexcept { return search_.HasMore(); }
  // A copy of the current entry, valid until the next call on the loop; on a started loop with no
  // entry left, an item whose found flag is clear. A loop that was never started raises
  // FileLoopUninitialized.
  const FileItem& Current();
  void Next() { search_.Next(); }
  // Ends the walk: HasMore is false afterwards.
  void Close() noexcept { search_.Close(); }
  // The names passed over for reserved bytes (validation mode only).
  std::uint32_t SkippedNames() const noexcept { return search_.SkippedNames(); }
  // False when the location was not a directory.
  bool IsStarted() const noexcept { return started_; }

 private:
  DirectorySearch search_;
  bool started_ = false;
  FileItem item_;
};

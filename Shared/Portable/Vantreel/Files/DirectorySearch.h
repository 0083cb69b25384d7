#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One walk over the entries of one directory (opendir and readdir, close-on-exec), one entry at a
// time, in the order the file system gives them; subdirectories are delivered as entries and not
// entered. Empty names, "." and ".." never come; a name that does not match the pattern
// (MatchesFileNamePattern; "*.*", every name, when the pattern is empty) is passed over. In
// validation mode a name holding a reserved byte (ContainsIllegalFileNameCharacter) is passed over
// and counted. Each delivered entry is looked up as FileItem::Find does, at the directory joined
// with its name; an entry that vanished before the lookup is passed over. Entries created or
// removed during the walk may or may not appear.
// A directory that cannot be opened or read (missing, not a directory, no permission) simply has
// no entries: nothing here raises but the failures of memory.
// Ownership: owns its directory stream, closed when the walk ends, on Close and on destruction; not
// copied. Threads: one thread at a time.
class DirectorySearch {
 public:
  // A search that was never opened: no entry.
  DirectorySearch() noexcept;
  // Opens at once, validation off.
  DirectorySearch(const FileLocation& directory, UText<UTF8> pattern);
  ~DirectorySearch();
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // Closes a walk that is open, clears the skipped count, stores the settings and moves to the
  // first accepted entry.
  void Open(const FileLocation& directory, UText<UTF8> pattern, bool validateNames);
  // True while an entry is current.
  bool HasMore() const noexcept { return !done_; }
  // The current entry; the empty FileItem (found flag clear) when none is.
  const FileItem& Entry() const noexcept { return entry_; }
  // Moves to the next accepted entry; nothing when none is current.
  void Next();
  // Ends the walk: no entry is current afterwards.
  void Close() noexcept;
  // The names passed over for reserved bytes since Open (validation mode only).
  std::uint32_t SkippedNames() const noexcept { return skipped_; }

 private:
  struct Stream;

  void SkipRejected();
  bool Accept(UText<UTF8> name);

  bool done_ = true;
  bool validate_ = false;
  std::uint32_t skipped_ = 0;
  FileLocation directory_;
  std::unique_ptr<Stream> stream_;
  FileItem entry_;
  CopiedUString<UTF8> pattern_;
};

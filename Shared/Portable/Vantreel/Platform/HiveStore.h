#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// What tells one state of a hive file from another: a replaced file has another inode, an edited
// one another size, modification or change time. A missing file has exists == false.
struct HiveFileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const HiveFileIdentity&) const = default;
};

// One hive kept as the text file "registry/<hive name>.reg" under MachineStateRoot() (the
// location is taken when the store object is made), shared by every thread of the process and by
// other processes, and edited by admins while the relay runs.
// Reading compares the file's identity with the copy parsed last and parses the file again, under
// the shared flock of "registry/<hive name>.lock", when they differ; while the file is less than
// two seconds older than the copy, whose identity an edit in the same tick of the file system's
// clock would not change, the bytes are compared as well. A missing file is an empty hive. A file
// that cannot be opened or read (one above 64 MiB included), or whose first line is wrong, shows
// no keys and is never written over. Such a file and its unreadable lines (HiveDocument.h) are
// reported on the critical channel of FoundationLog once for each state of the file, and again on
// ReportProblems, naming the file and the line number only: never the line's text, which may hold a
// password. Writing creates "registry/" (0700) when missing, takes the exclusive flock, parses the
// file again when it changed since the copy (so an admin's edit or another process's write is never
// lost), applies the change to a copy, writes it to a new mkstemp file in "registry/" with the mode
// of the file it replaces (0600 for a new hive), fsyncs it, renames it over the hive and fsyncs the
// folder. When anything fails the temporary file is removed and the hive keeps its bytes. Every
// write is durable when it returns, so nothing needs a flush. Threads: any thread; one process-wide
// mutex guards all parsed copies and is held for the whole of each read and write, so calls never
// overlap within the process.
class HiveStore {
 public:
  // The store of hive `hiveName` ("HKEY_LOCAL_MACHINE"), which is also the start of every section
  // header of its file.
  explicit HiveStore(UText<UTF8> hiveName);

  const FileLocation& Location() const noexcept { return location_; }

  // Calls `reader` with the hive as the file holds it now. The document is valid only during the
  // call, which must not call back into any hive store.
  void Read(const std::function<void(const HiveDocument&)>& reader) const;
  // Applies `change` to a copy of the hive as the file holds it now and, when it returns 0, writes
  // the copy. Returns 0, the errno that `change` returned, EIO for a hive that is not usable, or
  // the errno of the file operation that failed. A failure to fsync the folder after the rename is
  // returned too, although the new hive is in place. `change` must not call back into any store.
  std::uint32_t Update(const std::function<std::uint32_t(HiveDocument&)>& change);

  // A number that grows with every change of the hive's content that this process sees (its own
  // writes, another's, an editor's, the file's removal), after bringing the copy up to date.
  std::uint64_t ContentVersion() const;
  // False when the file as it is now cannot be read or its first line is wrong (as its report
  // says); a missing file is an empty hive, which can be used.
  bool IsUsable() const;
  // Reports what the file's current state has that cannot be read (as above), although it may
  // have been reported before: for a log that starts after the first reads.
  void ReportProblems() const;
  // The file's identity now (stat).
  HiveFileIdentity Identity() const;
  // The file's modification time, or 0 when it is missing.
  Time LastWriteTime() const;

 private:
  CopiedUString<UTF8> hiveName_;
  FileLocation folder_;
  FileLocation location_;
  FileLocation lockLocation_;
};

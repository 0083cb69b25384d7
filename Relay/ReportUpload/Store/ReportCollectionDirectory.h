#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// The names of the report files of one directory: a 64-bit counter handed out as 16 lower-case
// hexadecimal digits without extension ("0000000000000001" first), so that names never collide and
// their alphabetical order is their order of arrival. The counter starts above every name found in
// the directory at construction, and in any directory scanned later that shares the names (a
// carbon copy directory), so a name never meets a report left by an earlier run. A name taken and
// not used is simply skipped. Nothing here creates or touches a file.
// Ownership: a value of its own. Threads: any thread; the counter has its own lock, held while a
// value is taken and for the whole of a scan.
class ReportCollectionDirectory {
 public:
  // The counter at 1, then ScanExisting(directory).
  explicit ReportCollectionDirectory(const FileLocation& directory);
  ReportCollectionDirectory(const ReportCollectionDirectory&) = delete;
  ReportCollectionDirectory& operator=(const ReportCollectionDirectory&) = delete;

  // Raises the counter above every name in the directory (files and sub-directories alike) that
  // parses as a hexadecimal number up to its first "."; other names are ignored, and so is a number
  // that does not fit 64 bits. The value after ffffffffffffffff wraps to 0 and raises nothing. A
  // missing directory has no names.
  void ScanExisting(const FileLocation& directory);
  // The directory's child named after the counter, which then moves on by one.
  FileLocation NextLocation();

  const FileLocation& Directory() const noexcept { return directory_; }

 private:
  FileLocation directory_;
  MutexGuarded<std::uint64_t> counter_{std::uint64_t{1}};
};

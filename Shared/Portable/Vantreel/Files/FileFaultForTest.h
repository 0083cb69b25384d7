#pragma once
#include <atomic>
#include <mutex>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// One armed test fault of the file layer: the location of the file whose operation must fail, or
// none. Tests arm it through the installer of the operation (FailReadsOfFileForTest,
// FailDeletionsOfFileForTest), under ScopedOverride; the operation asks Matches first. Unarmed,
// Matches costs one atomic load. Threads: any thread.
class FileFaultForTest {
 public:
  // Arms the fault for `file` (an empty location disarms it) and answers what was armed before.
  FileLocation Exchange(FileLocation file);
  // True when the fault is armed for exactly this location.
  bool Matches(const FileLocation& file);

 private:
  std::atomic<bool> armed_{false};
  std::mutex lock_;
  FileLocation file_;  // guarded by lock_
};

#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "tests/fakes/ScopedEnvironment.h"

// The scratch state root of one test: a fresh folder in the test binary's temporary folder, set as
// VYD_ROOT while it lives, so that every hive, key, log and database the test makes lands in it.
// At the end it is removed with everything in it, and VYD_ROOT becomes again what it was before
// (the binary's throwaway root, or an enclosing scratch root). Raises TestFixtureError when the
// folder cannot be made. Threads: the test's thread.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  FileLocation Location(const std::string& relative = "") const {
    return FileLocation(relative.empty() ? path_ : Path(relative));
  }

 private:
  std::string path_;
  ScopedEnvironment root_;
};

// The whole file at `path` replaced by `bytes` (created when missing).
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

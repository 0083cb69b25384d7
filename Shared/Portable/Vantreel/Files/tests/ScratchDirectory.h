#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// A fresh directory for one test, also set as VYD_ROOT; removed with everything in it at the end,
// when VYD_ROOT becomes again what it was before (unset, or an enclosing scratch directory).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* previous = getenv("VYD_ROOT");
    if (previous != nullptr) {
      previousRoot_ = previous;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "files-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    setenv("VYD_ROOT", path_.c_str(), 1);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (previousRoot_.has_value()) {
      setenv("VYD_ROOT", previousRoot_->c_str(), 1);
    } else {
      unsetenv("VYD_ROOT");
    }
  }

  const std::string& Path() const { return path_; }
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  FileLocation Location(const std::string& relative = "") const {
    return FileLocation(relative.empty() ? path_ : Path(relative));
  }

 private:
  std::string path_;
  std::optional<std::string> previousRoot_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

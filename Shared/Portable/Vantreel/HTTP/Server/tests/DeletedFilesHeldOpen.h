#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

// The open descriptors of this process that name a deleted file in the folder.
inline std::size_t DeletedFilesHeldOpen(const std::string& folder) {
  namespace fs = std::filesystem;
  std::size_t count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder + "/") && target.ends_with(" (deleted)")) {
      ++count;
    }
  }
  return count;
}

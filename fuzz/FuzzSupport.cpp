/*
 * Reports findings, splits the input from the front and keeps one scratch folder per process. An
 * unexpected exception and a failed file write both end in FuzzFinding, which never returns. The
 * input readers shrink one shared view, so the order of calls decides which bytes each gets.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"

void FuzzFinding(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "==FUZZ FINDING== %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

void FuzzUnexpectedException() {
  const std::string description = DescribeCurrentException().Text().StdString();
  FuzzFinding(__FILE__, __LINE__, "unexpected exception: " + description);
}

std::uint8_t FuzzInput::TakeByte() noexcept {
  if (rest_.empty()) {
    return 0;
  }
  const auto byte = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return byte;
}

std::string_view FuzzInput::Take(std::size_t count) noexcept {
  const std::string_view piece = rest_.substr(0, count);
  // Removes the clamped size, not `count`, because remove_prefix past the end is undefined.
  rest_.remove_prefix(piece.size());
  return piece;
}

std::string_view FuzzInput::TakeUntil(char separator) noexcept {
  const std::size_t at = rest_.find(separator);
  const std::string_view piece = rest_.substr(0, at);
  // With "ab,cd" and ',', `at` is 2: "ab" is returned and "cd" stays. Without a separator, npos +
  // 1 would wrap to 0 and consume nothing.
  rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
  return piece;
}

namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-fuzz-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so it needs a writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    setenv("VYD_ROOT", path_.c_str(), 1);
  }
  ~ScratchFolder() {
    // The error_code overload reports failure without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& FuzzScratchDirectory() {
  // Created on the first call; VYD_ROOT is set only from then on.
  static const ScratchFolder folder;
  return folder.Path();
}

void WriteFuzzFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here also reveals an earlier failed open or write, since the stream keeps its error
  // state.
  if (!file.flush()) {
    FuzzFinding(__FILE__, __LINE__, "cannot write " + path);
  }
}

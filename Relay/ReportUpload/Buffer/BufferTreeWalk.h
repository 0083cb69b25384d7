#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// One walk of a buffer's trees: the files it found, their bytes, the partial files among them
// (names starting with "_"), the files whose names carry their poster (PosterNameMark.h) and,
// when asked, the key of each file it found (KeyOf), so that what addresses posted can be dropped
// for files no longer there.
// Every file below a tree counts at its size, however deep: sub-directories are walked without
// recursion, and a symbolic link to a directory is not entered, so a link to a parent cannot make
// the walk endless. A directory that does not exist adds nothing. Raises the walk's FileIOError.
// Threads: any; it keeps nothing but its results.
class BufferTreeWalk {
 public:
  // The trees of `first` and, when it is not empty and not `first` or inside it, `second`, and the
  // files directly in `flat` (when not empty), those first.
  BufferTreeWalk(const FileLocation& first, const FileLocation& second, const FileLocation& flat,
                 bool collectKeys);

  // A file whose name carries its poster.
  struct Marked {
    FileLocation file;
    std::uint64_t key = 0;
    std::uint64_t bytes = 0;
    ClientAddressKey poster;
  };

  // The key of a file: a hash of its location's text, never 0.
  static std::uint64_t KeyOf(const FileLocation& file) noexcept;

  std::uint64_t Files() const noexcept { return files_; }
  std::uint64_t Bytes() const noexcept { return bytes_; }
  std::uint64_t PartialFiles() const noexcept { return partialFiles_; }
  // Whether the walk found the file of `key` (only when it collected keys).
  bool Found(std::uint64_t key) const noexcept;
  const std::vector<Marked>& MarkedFiles() const noexcept { return marked_; }

 private:
  friend void CountDirectoryTree(const FileLocation&, std::uint64_t&, std::uint64_t&,
                                 std::uint64_t&);
  BufferTreeWalk() = default;
  void CountTree(const FileLocation& directory);
  void CountFile(const class FileItem& item);

  bool collectKeys_ = false;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t partialFiles_ = 0;
  // Sorted once the walk ended.
  std::vector<std::uint64_t> keys_;
  std::vector<Marked> marked_;
};

// Adds every file below `directory` to the counts, as a walk counts it: 1 and its size each, and 1
// to `partialFiles` when its name starts with "_". Raises the walk's FileIOError.
void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles);

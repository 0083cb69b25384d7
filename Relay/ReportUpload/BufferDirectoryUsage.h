#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

// The usage of a buffer directory tree: its file count, byte total and count of partial files
// (names starting with "_"), re-counted at most once every kRescanInterval, and whether it is over
// its limits. The counts are 0 until the first IsOverLimit, which always walks. A partial upload
// counts at the total it declared (PartialUploadName.h) when its file is smaller, and the totals
// of the uploads that TryAdmit let begin since the last walk started count on top of the walked
// bytes, so that uploads begun between two walks cannot pass the limit together.
// A walk that fails (a FileIOError) reaches the caller and leaves the counts and the timer as they
// were, so the next call walks again.
// Threads: any. IsOverLimit never waits for another thread's walk: a thread that finds a walk
// running answers from the stored counts. Walks run under the scan lock alone; the value lock is
// held only to store or read the counts.
class BufferDirectoryUsage {
 public:
  static constexpr std::int64_t kRescanInterval = 5'000'000;

  BufferDirectoryUsage() = default;
  BufferDirectoryUsage(const BufferDirectoryUsage&) = delete;
  BufferDirectoryUsage& operator=(const BufferDirectoryUsage&) = delete;

  // Walks `first` and, when it is not empty and not `first` or inside it, `second`, when the last
  // walk is more than kRescanInterval back (or there was none); then ExceedsLimits.
  bool IsOverLimit(const FileLocation& first, const FileLocation& second, std::uint64_t maxCount,
                   std::uint64_t maxBytes);
  bool IsDirectoryOverLimit(const FileLocation& directory, std::uint64_t maxCount,
                            std::uint64_t maxBytes);
  // From the stored counts: at least maxCount files, or more than maxBytes bytes.
  bool ExceedsLimits(std::uint64_t maxCount, std::uint64_t maxBytes);
  // Lets an upload of `bytes` begin: walks as IsOverLimit would, then answers false when the tree
  // holds maxCount files or would pass maxBytes with `bytes` more; else counts `bytes` until a walk
  // that starts after this call, and answers true. The caller makes the upload's partial file,
  // named with its total, before it calls, so that such a walk finds it.
  bool TryAdmit(const FileLocation& first, const FileLocation& second, std::uint64_t maxCount,
                std::uint64_t maxBytes, std::uint64_t bytes);
  // Walks now, as IsOverLimit would.
  void Rescan(const FileLocation& first, const FileLocation& second);

  std::uint64_t FileCount();
  // The walked bytes and those admitted since.
  std::uint64_t TotalBytes();
  std::uint64_t PartialFileCount();

  // The walks made so far.
  std::uint64_t WalksForTest();

 private:
  Mutex scanLock_;  // held while walking; guards timer_ and walks_
  Stopwatch timer_;
  std::uint64_t walks_ = 0;
  Mutex valueLock_;             // guards the three counts and admitted_
  std::uint64_t admitted_ = 0;  // bytes TryAdmit let begin that no finished walk saw
  std::uint64_t fileCount_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t partialFileCount_ = 0;
};

// Adds every file below `directory` to the counts: 1 and its size (a partial upload's declared
// total when that is more) each, and 1 to `partialFiles` when its name starts with "_".
// Sub-directories are walked (without recursion, however deep); a symbolic link to a directory is
// not entered, so a link to a parent cannot make the walk endless. A directory that does not exist
// adds nothing. Raises the walk's FileIOError.
void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles);

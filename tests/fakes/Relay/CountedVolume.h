#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Volume/VolumeSpace.h"

// A small volume for tests of the writers that take room (VolumeRoom): `totalBytes` in all, of
// which `freeAtStart` are free when it is made, less every byte the trees have gained since, as
// really written on the disk: each regular file counted once at its size, however many names it
// has (a hard link costs nothing), files that come and go while they are counted left out. Every
// reading counts the trees again and keeps the lowest free space found; LowestFreeBytes reads once
// more. Between two readings a writer that takes room writes no more than it was promised at the
// first, so the lowest reading is the lowest free space the writers left.
// Threads: any; the writers' readings and the test's are serialised.
class CountedVolume {
 public:
  CountedVolume(std::vector<std::string> trees, std::uint64_t totalBytes,
                std::uint64_t freeAtStart)
      : trees_(std::move(trees)), totalBytes_(totalBytes), freeAtStart_(freeAtStart) {
    heldAtStart_ = BytesHeld();
    lowestFree_ = freeAtStart_;
  }
  CountedVolume(const CountedVolume&) = delete;
  CountedVolume& operator=(const CountedVolume&) = delete;

  // The reading to give a VolumeRoom (or intake); borrows the volume, which must outlive it.
  VolumeSpaceRead Reading() {
    return [this](const FileLocation&) { return Read(); };
  }
  VolumeSpace Read() {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t held = BytesHeld();
    const std::uint64_t gained = held > heldAtStart_ ? held - heldAtStart_ : 0;
    const std::uint64_t free = gained < freeAtStart_ ? freeAtStart_ - gained : 0;
    lowestFree_ = std::min(lowestFree_, free);
    return VolumeSpace{totalBytes_, free};
  }
  std::uint64_t LowestFreeBytes() {
    Read();
    const std::lock_guard<std::mutex> hold(lock_);
    return lowestFree_;
  }
  std::uint64_t Margin() const noexcept { return FreeSpaceMargin(totalBytes_); }

 private:
  std::uint64_t BytesHeld() const {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::uint64_t held = 0;
    for (const std::string& tree : trees_) {
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator it(tree, error), end; !error && it != end;
           it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
          continue;
        }
        if (seen.emplace(static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino))
                .second) {
          held += static_cast<std::uint64_t>(status.st_size);
        }
      }
    }
    return held;
  }

  const std::vector<std::string> trees_;
  const std::uint64_t totalBytes_;
  const std::uint64_t freeAtStart_;
  std::mutex lock_;
  std::uint64_t heldAtStart_ = 0;
  std::uint64_t lowestFree_ = 0;
};

#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kMappedFromBytes = 4 << 20;
constexpr int kGivenBackAboveBytes = 2 * kMappedFromBytes;
constexpr int kMostHeapArenas = 4;
// The blocks a return takes, largest first: all below the heap's mapping threshold, so that they
// come from the heap's free memory.
constexpr std::array<std::size_t, 3> kBlockBytes = {1 << 20, 64 << 10, 16 << 10};
// What of a block may be released: its whole pages past the allocator's words at its start (and
// those it writes there once the block is free) and before its end.
constexpr std::size_t kBlockEdgeBytes = 64;

std::uintptr_t PageBytes() noexcept {
  static const std::uintptr_t bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

// Releases the block's whole inner pages when any of them is resident: the resident bytes
// released, 0 when none was.
std::size_t ReleaseInnerPages(void* block, std::size_t bytes) noexcept {
  const std::uintptr_t page = PageBytes();
  const std::uintptr_t begin =
      (reinterpret_cast<std::uintptr_t>(block) + kBlockEdgeBytes + page - 1) & ~(page - 1);
  const std::uintptr_t end =
      (reinterpret_cast<std::uintptr_t>(block) + bytes - kBlockEdgeBytes) & ~(page - 1);
  if (end <= begin) {
    return 0;
  }
  constexpr std::size_t kMostPages = (1 << 20) / 4096;
  std::array<unsigned char, kMostPages> resident{};
  const std::size_t pages = std::min<std::size_t>((end - begin) / page, kMostPages);
  if (::mincore(reinterpret_cast<void*>(begin), pages * page, resident.data()) != 0) {
    return 0;
  }
  const std::size_t held = static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(pages),
                    [](unsigned char flags) { return (flags & 1) != 0; }));
  if (held == 0 || ::madvise(reinterpret_cast<void*>(begin), pages * page, MADV_DONTNEED) != 0) {
    return 0;
  }
  return held * page;
}

}  // namespace

void FixHeapThresholds() noexcept {
  static const bool fixed = [] {
    // A failure leaves glibc's defaults, which only cost time.
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, kMappedFromBytes) == 1;
    const bool arenas = ::mallopt(M_ARENA_MAX, kMostHeapArenas) == 1;
    const bool noFastBins = ::mallopt(M_MXFAST, 0) == 1;
    return ::mallopt(M_TRIM_THRESHOLD, kGivenBackAboveBytes) == 1 && mapped && arenas &&
           noFastBins;
  }();
  static_cast<void>(fixed);
}

HeapReturn::~HeapReturn() {
  for (void* block : taken_) {
    std::free(block);
  }
}

void HeapReturn::Begin() noexcept {
  if (underWay_) {
    return;
  }
  goal_ = ::mallinfo2().fordblks;
  takenBytes_ = 0;
  idleBytes_ = 0;
  sizeIndex_ = 0;
  underWay_ = true;
}

bool HeapReturn::Step() noexcept {
  if (!underWay_) {
    return true;
  }
  std::size_t released = 0;
  for (std::size_t blocks = 0; blocks < kStepBlocks && released < kStepBytes; ++blocks) {
    void* const block = sizeIndex_ == kBlockBytes.size() || takenBytes_ >= goal_
                            ? nullptr
                            : std::malloc(kBlockBytes[sizeIndex_]);
    if (block == nullptr || !Keep(block)) {
      released_ += released;
      Finish();
      return true;
    }
    const std::size_t bytes = kBlockBytes[sizeIndex_];
    takenBytes_ += bytes;
    const std::size_t freed = ReleaseInnerPages(block, bytes);
    released += freed;
    idleBytes_ = freed == 0 ? idleBytes_ + bytes : 0;
    if (idleBytes_ >= kIdleBytes) {
      // No free block of this size is left: the heap hands out fresh memory.
      ++sizeIndex_;
      idleBytes_ = 0;
    }
  }
  released_ += released;
  return false;
}

bool HeapReturn::Keep(void* block) noexcept {
  try {
    taken_.push_back(block);
    return true;
  } catch (...) {
    std::free(block);
    return false;
  }
}

void HeapReturn::Finish() noexcept {
  for (void* block : taken_) {
    std::free(block);
  }
  taken_.clear();
  taken_.shrink_to_fit();
  // What the blocks did not reach; glibc's trim makes one system call a free piece, so a heap cut
  // into more pieces keeps them rather than stop every thread for as long.
  if (::mallinfo2().ordblks <= kMostPiecesToTrim) {
    static_cast<void>(::malloc_trim(0));
  }
  underWay_ = false;
}

void GiveFreedHeapBack() noexcept {
  HeapReturn heapReturn;
  heapReturn.Begin();
  while (!heapReturn.Step()) {
  }
}

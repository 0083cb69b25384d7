#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"

#include <malloc.h>

namespace {

constexpr int kMappedFromBytes = 4 << 20;
constexpr int kGivenBackAboveBytes = 2 * kMappedFromBytes;
constexpr int kMostHeapArenas = 4;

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

void GiveFreedHeapBack() noexcept {
  static_cast<void>(::malloc_trim(0));
}

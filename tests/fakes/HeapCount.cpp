/*
 * Replaces the global operator new and delete so that blocks are added to shared atomic counters
 * when made and taken off again when freed. The new forms allocate in Plain or Aligned, which both
 * end in Counted; the delete forms end in Release. A HeapCount holds no counters of its own: it
 * keeps the totals found at its construction and reports the difference from them.
 */
#include "tests/fakes/HeapCount.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Signed, so that a total below a count's start gives a negative difference and not a huge one.
std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakBytes{0};
std::atomic<std::uint64_t> allocatedBytes{0};

// Checks for null on behalf of both allocators, so a failed allocation raises before a counter
// moves. The size asked for and the usable size go to different counters: new(0) adds 0 to the
// first and the block's real room to the second.
void* Counted(void* block, std::size_t size) {
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  allocatedBytes.fetch_add(size);
  const std::int64_t usable = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t held = heldBytes.fetch_add(usable) + usable;
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one as high: with held 300 and peak 200, a rival's 350 ends it.
  std::int64_t peak = peakBytes.load();
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {
  }
  return block;
}

void Release(void* block) noexcept {
  if (block != nullptr) {
    // Asked before the free, while the block is still valid, and by the same measure that Counted
    // added.
    heldBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
    std::free(block);
  }
}

// malloc(0) may return null, which Counted would take for a failure, so one byte is asked for
// instead.
void* Plain(std::size_t size) { return Counted(std::malloc(size == 0 ? 1 : size), size); }

// The nothrow forms: null where the others raise.
template <typename Allocate>
void* OrNull(Allocate&& allocate) noexcept {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* Aligned(std::size_t size, std::align_val_t alignment) {
  void* block = nullptr;
  // posix_memalign refuses an alignment below the size of a pointer: where that is 8, an alignment
  // of 4 becomes 8.
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (::posix_memalign(&block, align, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  return Counted(block, size);
}

}  // namespace

HeapCount::HeapCount() : heldAtStart_(heldBytes.load()), allocatedAtStart_(allocatedBytes.load()) {
  // The peak is shared, so a new count starts it again from what is held now; a second live count
  // would lose its own peak here.
  peakBytes.store(heldAtStart_);
}

std::uint64_t HeapCount::AllocatedBytes() const {
  return allocatedBytes.load() - allocatedAtStart_;
}

std::uint64_t HeapCount::HeldGrowthBytes() const {
  const std::int64_t held = heldBytes.load();
  return held > heldAtStart_ ? static_cast<std::uint64_t>(held - heldAtStart_) : 0;
}

std::uint64_t HeapCount::PeakGrowthBytes() const {
  const std::int64_t peak = peakBytes.load();
  return peak > heldAtStart_ ? static_cast<std::uint64_t>(peak - heldAtStart_) : 0;
}

void* operator new(std::size_t size) { return Plain(size); }
void* operator new[](std::size_t size) { return Plain(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Aligned(size, alignment);
}
// The nothrow forms too (std::stable_sort's buffer, for one): left to the runtime, they would
// allocate where the replaced delete below cannot free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return OrNull([size] { return Plain(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return OrNull([size] { return Plain(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return OrNull([size, alignment] { return Aligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return OrNull([size, alignment] { return Aligned(size, alignment); });
}
// The compiler pairs free with malloc only, not with the operator new above that calls it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
// Memory from posix_memalign is freed with free like any other, so the aligned forms need no path
// of their own.
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
#pragma GCC diagnostic pop

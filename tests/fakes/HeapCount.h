#pragma once
#include <cstdint>

// What the code under test makes on the heap, counted at this binary's operator new and delete
// (replaced by HeapCount.cpp, in the binaries that link relay_test_heap_count): every block at its
// usable size from its new to its delete, on any thread. A count starts at its construction; one
// count at a time.
// Threads: the counters are atomic; the blocks of every thread are counted.
class HeapCount {
 public:
  HeapCount();
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  // The bytes asked of new since the count began, whether freed since or not.
  std::uint64_t AllocatedBytes() const;
  // What the held blocks grew by since the count began (0 when they shrank).
  std::uint64_t HeldGrowthBytes() const;
  // The most the held blocks grew by since the count began.
  std::uint64_t PeakGrowthBytes() const;

 private:
  std::int64_t heldAtStart_;
  std::uint64_t allocatedAtStart_;
};

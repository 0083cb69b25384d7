#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "tests/fakes/FreshProcess.h"
#include "tests/fakes/ResidentSize.h"

namespace {

std::string MiB(std::uint64_t bytes) { return std::to_string(bytes / kBytesPerMiB) + " MiB"; }

// Some 32 MiB of small blocks, as a request's JSON tree is made of, made and freed by a thread of
// its own (which glibc gives an arena of its own) and never a large block among them: once the heap
// is given back, the process is back near where it started, whatever order they were freed in.
// A small block freed into a fast bin would be merged into its arena's free top only by the give
// back itself, which gives back the top of the main heap alone. In a fresh process whose heap is
// set as the relay's main sets it.
TEST(HeapThresholdsTest, SmallBlocksAThreadFreedAreGivenBack) {
  for (const bool newestFirst : {true, false}) {
    SCOPED_TRACE(newestFirst ? "newest first" : "oldest first");
    EXPECT_IN_FRESH_PROCESS([newestFirst](ChildChecks& checks) {
      FixHeapThresholds();
      constexpr std::size_t kBlockBytes = 96;
      constexpr int kBlocks = 300'000;
      const std::uint64_t start = StatusBytes("VmRSS");
      std::uint64_t made = 0;
      std::thread([&] {
        // Each block holds the address of the one made before it (newestFirst) or after it.
        void* newest = nullptr;
        void* oldest = nullptr;
        void** previous = nullptr;
        for (int i = 0; i < kBlocks; ++i) {
          void** block = static_cast<void**>(std::malloc(kBlockBytes));
          *block = newestFirst ? newest : nullptr;
          if (!newestFirst && previous != nullptr) {
            *previous = block;
          }
          oldest = oldest == nullptr ? block : oldest;
          newest = block;
          previous = block;
        }
        made = StatusBytes("VmRSS");
        for (void* block = newestFirst ? newest : oldest; block != nullptr;) {
          void* next = *static_cast<void**>(block);
          std::free(block);
          block = next;
        }
      }).join();
      GiveFreedHeapBack();
      const std::uint64_t after = StatusBytes("VmRSS");
      checks.Expect(!kResidentSizeIsOurs || made >= start + 24 * kBytesPerMiB,
                    "the blocks made from " + MiB(start) + " to " + MiB(made));
      checks.Expect(!kResidentSizeIsOurs || after <= start + 12 * kBytesPerMiB,
                    "from " + MiB(start) + " to " + MiB(made) + ", back to " + MiB(after));
    });
  }
}

// Some 64 MiB of blocks of a request's size, every 32nd kept (so that the heap cannot give their
// memory back as its free top, and its free pieces are smaller than the largest blocks a return
// takes), the others freed in no order: a return gives it back in
// steps, none releasing more than HeapReturn::kStepBytes and a block, and leaves the process near
// where it started. In a fresh process whose heap is set as the relay's main sets it.
TEST(HeapThresholdsTest, AReturnGivesTheHeapBackInShortSteps) {
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    FixHeapThresholds();
    constexpr std::size_t kBlock = 16 << 10;
    constexpr int kBlocks = 4096;
    const std::uint64_t start = StatusBytes("VmRSS");
    std::vector<void*> blocks;
    std::vector<void*> kept;
    for (int i = 0; i < kBlocks; ++i) {
      void* const block = std::malloc(kBlock);
      std::memset(block, 1, kBlock);
      (i % 32 == 31 ? kept : blocks).push_back(block);
    }
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    for (void* block : blocks) {
      std::free(block);
    }
    const std::uint64_t freed = StatusBytes("VmRSS");
    HeapReturn heapReturn;
    heapReturn.Begin();
    int steps = 0;
    std::uint64_t before = freed;
    std::uint64_t largest = 0;
    bool over = false;
    while (!over && steps < 10'000) {
      over = heapReturn.Step();
      ++steps;
      const std::uint64_t now = StatusBytes("VmRSS");
      if (!over) {
        largest = std::max(largest, before - std::min(before, now));
      }
      before = now;
    }
    const std::uint64_t after = StatusBytes("VmRSS");
    for (void* block : kept) {
      std::free(block);
    }
    checks.Expect(over && !heapReturn.IsUnderWay(), "the return ended");
    checks.Expect(!kResidentSizeIsOurs || freed >= start + 48 * kBytesPerMiB,
                  "the blocks freed from " + MiB(start) + " to " + MiB(freed));
    checks.Expect(!kResidentSizeIsOurs || largest <= HeapReturn::kStepBytes + (2 << 20),
                  "a step released " + MiB(largest));
    checks.Expect(!kResidentSizeIsOurs || steps >= 6, std::to_string(steps) + " steps");
    // The steps themselves release most of it; the last trim only the edges of their blocks.
    checks.Expect(!kResidentSizeIsOurs || heapReturn.ReleasedBytes() >= (freed - start) / 2,
                  "the steps released " + MiB(heapReturn.ReleasedBytes()) + " of " +
                      MiB(freed - start));
    checks.Expect(!kResidentSizeIsOurs || after <= start + 12 * kBytesPerMiB,
                  "from " + MiB(start) + " to " + MiB(freed) + ", back to " + MiB(after));
  });
}

}  // namespace

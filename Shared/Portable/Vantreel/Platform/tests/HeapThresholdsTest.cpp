#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace

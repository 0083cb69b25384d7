#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Record : RecycledObject<Record> {
  explicit Record(std::uint64_t v) : value(v) {}
  virtual ~Record() = default;
  std::uint64_t value;
  char bytes[200] = {};
};

// Larger than its base: its blocks are the heap's.
struct LargerRecord : Record {
  LargerRecord() : Record(7) {}
  char more[100] = {};
};

using RecordBlocks = RecycledBlocks<sizeof(Record)>;

}  // namespace

// The objects of a pass come back in the next one in the blocks the last one gave back, and each
// holds what it was made with: a kept block is never handed out twice.
TEST(RecycledBlocksTest, ReusesGivenBackBlocksWithoutHandingOneOutTwice) {
  std::vector<std::unique_ptr<Record>> pass;
  std::set<const void*> first;
  for (std::uint64_t i = 0; i < 50; ++i) {
    pass.push_back(std::make_unique<Record>(i));
    first.insert(pass.back().get());
  }
  pass.clear();
  EXPECT_GE(RecordBlocks::KeptCountForTest(), 50u);
  std::set<const void*> second;
  for (std::uint64_t i = 0; i < 50; ++i) {
    pass.push_back(std::make_unique<Record>(100 + i));
    second.insert(pass.back().get());
  }
  EXPECT_EQ(second.size(), 50u);
  EXPECT_EQ(first, second);
  for (std::uint64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(pass[i]->value, 100 + i);
  }
}

// A thread keeps at most its bound, whatever it gives back; a subclass too large for the blocks
// comes from the heap and goes back to it, through its base's operator delete.
TEST(RecycledBlocksTest, KeepsAtMostItsBoundAndLeavesLargerObjectsToTheHeap) {
  std::thread([] {
    std::vector<std::unique_ptr<Record>> many;
    for (std::uint64_t i = 0; i < 300; ++i) {
      many.push_back(std::make_unique<Record>(i));
    }
    many.clear();
    EXPECT_EQ(RecordBlocks::KeptCountForTest(), 256u);
    std::unique_ptr<Record> larger = std::make_unique<LargerRecord>();
    EXPECT_EQ(RecordBlocks::KeptCountForTest(), 256u);
    larger.reset();
    EXPECT_EQ(RecordBlocks::KeptCountForTest(), 256u);
  }).join();
}

// A block taken on one thread and given back on another joins the second one's list; the first
// thread's list is freed as it ends (the sanitizer build would name a leak).
TEST(RecycledBlocksTest, BlockGivenBackOnAnotherThreadJoinsThatThreadsList) {
  std::unique_ptr<Record> handed;
  std::thread([&handed] { handed = std::make_unique<Record>(1); }).join();
  std::thread([&handed] {
    const std::size_t before = RecordBlocks::KeptCountForTest();
    handed.reset();
    EXPECT_EQ(RecordBlocks::KeptCountForTest(), before + 1);
  }).join();
}

/*
 * Checks a stack of equally sized raw elements that grows by adding blocks, so that elements stay
 * where they are. The caller supplies the first block and the stack obtains the later ones, each
 * twice as large as the one before. The tests compare the addresses Push returns with the block
 * starts, and then pop to see when a block is released.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SegmentedStack.h"

namespace {

TEST(SegmentedStackTest, HighestClearBitFindsTheTopZero) {
  const struct {
    std::uint32_t value;
    std::uint32_t bit;
  } cases[] = {
      {0xFFFFFFFF, 32}, {0x7FFFFFFF, 31}, {0xFFFFFFFE, 0},  {0x00000000, 31},
      {0xFFFF7FFF, 15}, {0xFFFFFF00, 7},  {0xFEFFFFFF, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    EXPECT_EQ(HighestClearBit(c.value), c.bit);
  }
}

// With a 64-byte first block and 4-byte elements: 16 elements in block 0, then 32 in block 1 (128
// bytes), 64 in block 2.
TEST(SegmentedStackTest, BlocksDoubleAndOneSpareBlockSurvivesPopping) {
  alignas(8) char first[64];
  SegmentedStack stack(4, first, first + sizeof first);
  std::vector<char*> addresses;
  for (int i = 0; i < 16; ++i) {
    addresses.push_back(static_cast<char*>(stack.Push(4)));
  }
  EXPECT_EQ(addresses.front(), first);
  // The 16th element starts at 15 * 4 = 60 and fills the first block, so no second block exists
  // yet.
  EXPECT_EQ(addresses.back(), first + 60);
  EXPECT_EQ(stack.BlockForTest(1), nullptr);
  addresses.push_back(static_cast<char*>(stack.Push(4)));  // the 17th
  ASSERT_NE(stack.BlockForTest(1), nullptr);
  EXPECT_EQ(addresses.back(), stack.BlockForTest(1));
  for (int i = 17; i < 49; ++i) {
    addresses.push_back(static_cast<char*>(stack.Push(4)));
  }
  // Index 47 is the 32nd element of block 1, at 31 * 4 = 124; index 48 opens block 2.
  EXPECT_EQ(addresses[47], static_cast<const char*>(stack.BlockForTest(1)) + 124);
  EXPECT_EQ(addresses[48], stack.BlockForTest(2));
  for (std::uint32_t i = 0; i < stack.Count(); ++i) {
    ASSERT_EQ(stack.Element(i), addresses[i]) << i;
  }

  stack.Pop(49 - 8);
  EXPECT_EQ(stack.Count(), 8u);
  EXPECT_NE(stack.BlockForTest(1), nullptr);  // 32 bytes used: block 1 stays as the spare
  EXPECT_EQ(stack.BlockForTest(2), nullptr);
  stack.Pop(1);
  // Seven elements use 28 bytes, and going below 32 releases the spare block.
  EXPECT_EQ(stack.BlockForTest(1), nullptr);
}

TEST(SegmentedStackTest, ElementsKeepTheirAddressesAndContentAsTheStackGrows) {
  // Room for three elements, so a thousand of them cross many block borders.
  alignas(8) char first[24];
  SegmentedStack stack(8, first, first + sizeof first);
  std::vector<std::uint64_t*> elements;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    auto* element = static_cast<std::uint64_t*>(stack.Push(8));
    *element = i;
    elements.push_back(element);
  }
  for (std::uint64_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(*elements[i], i);
  }
  stack.PopIfTop(elements[10]);  // not the top: nothing happens
  EXPECT_EQ(stack.Count(), 1000u);
  stack.PopIfTop(elements[999]);
  EXPECT_EQ(stack.Count(), 999u);
  EXPECT_EQ(stack.Top(), elements[998]);
}

}  // namespace

/*
 * Finds an element by arithmetic on its byte offset, with no search through the blocks. Each block
 * is twice the size of the one before, so the highest set bit of offset / c + 1 (c the first
 * block's size) is the block number. Push and Element share this calculation, so both need the
 * same element size. Push allocates blocks in rising order and Pop frees them from some block
 * upward, so the allocated blocks form an unbroken run.
 */
#include "Shared/Portable/Vantreel/Data/SegmentedStack.h"

#include <array>
#include <stdexcept>

namespace {

// The highest zero bit of each byte value; 8 for 0xFF.
constexpr std::array<std::uint8_t, 256> MakeHighestClearBitTable() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    std::uint8_t bit = 8;
    for (int i = 7; i >= 0; --i) {
      if ((value & (1u << i)) == 0) {
        bit = static_cast<std::uint8_t>(i);
        break;
      }
    }
    table[value] = bit;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kHighestClearBit = MakeHighestClearBitTable();

// The index of the highest set bit of a value of at least 1.
std::uint32_t HighestSetBit(std::uint64_t value) noexcept {
  std::uint32_t bit = 0;
  while (value > 0xFFFFFFFFu) {
    value >>= 32;
    bit += 32;
  }
  // The highest set bit is the highest clear bit of the complement: 6 becomes 0xFFFFFFF9, which
  // gives 2.
  return bit + HighestClearBit(~static_cast<std::uint32_t>(value));
}

// Bytes before block k: c x (2^k - 1).
std::uint64_t BlockStart(std::uint32_t firstBlockBytes, std::uint32_t k) noexcept {
  return static_cast<std::uint64_t>(firstBlockBytes) * ((std::uint64_t{1} << k) - 1);
}

}  // namespace

std::uint32_t HighestClearBit(std::uint32_t value) noexcept {
  for (int byte = 3; byte >= 0; --byte) {
    const std::uint8_t bit = kHighestClearBit[(value >> (8 * byte)) & 0xFF];
    if (bit != 8) {
      return static_cast<std::uint32_t>(8 * byte) + bit;
    }
  }
  return 32;
}

SegmentedStack::SegmentedStack(std::uint32_t elementSize, void* firstBlockBegin,
                               void* firstBlockEnd) noexcept
    : elementSize_(elementSize),
      firstBlockBytes_(static_cast<std::uint32_t>(static_cast<char*>(firstBlockEnd) -
                                                  static_cast<char*>(firstBlockBegin))) {
  blocks_[0] = static_cast<char*>(firstBlockBegin);
}

SegmentedStack::~SegmentedStack() {
  for (std::size_t k = 1; k < kBlocks; ++k) {
    delete[] blocks_[k];
  }
}

void* SegmentedStack::Push(std::uint32_t elementSize) {
  const std::uint64_t offset = static_cast<std::uint64_t>(count_) * elementSize;
  // With c = 64 and 16-byte elements, index 5 has offset 80, so 80 / 64 + 1 = 2 selects block 1,
  // at 80 - 64 = 16 bytes in.
  const std::uint32_t k = HighestSetBit(offset / firstBlockBytes_ + 1);
  if (k >= kBlocks) {
    throw std::length_error("SegmentedStack holds at most 24 blocks");
  }
  if (blocks_[k] == nullptr) {
    blocks_[k] = new char[static_cast<std::size_t>(firstBlockBytes_) << k];
  }
  // Counted only after the allocation, so a throw leaves the count unchanged.
  ++count_;
  return blocks_[k] + (offset - BlockStart(firstBlockBytes_, k));
}

void SegmentedStack::Pop(std::uint32_t count) noexcept {
  count_ = count < count_ ? count_ - count : 0;
  const std::uint64_t used = static_cast<std::uint64_t>(count_) * elementSize_;
  if (used > 0x7FFFFFFF) {
    return;
  }
  // One spare block stays beyond the top element's block.
  for (std::uint32_t k = HighestSetBit(2 * used / firstBlockBytes_ + 1) + 1;
       k < kBlocks && blocks_[k] != nullptr; ++k) {
    delete[] blocks_[k];
    blocks_[k] = nullptr;
  }
}

void SegmentedStack::PopIfTop(const void* element) noexcept {
  if (count_ != 0 && element == Top()) {
    Pop(1);
  }
}

void* SegmentedStack::Element(std::uint32_t index) const noexcept {
  const std::uint64_t offset = static_cast<std::uint64_t>(index) * elementSize_;
  const std::uint32_t k = HighestSetBit(offset / firstBlockBytes_ + 1);
  return blocks_[k] + (offset - BlockStart(firstBlockBytes_, k));
}

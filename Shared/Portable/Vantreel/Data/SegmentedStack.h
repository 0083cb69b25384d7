#pragma once
#include <cstddef>
#include <cstdint>

// The index (0-31) of the most significant zero bit of the value; 32 when every bit is set.
std::uint32_t HighestClearBit(std::uint32_t value) noexcept;

// A stack of fixed-size elements whose addresses never change while they are on the stack, so
// pointers to elements stay valid until they are popped. The first block is the owner's (usually
// right beside the stack, sized for a few elements), so small stacks never allocate; block k
// (1-23) is a heap block of c x 2^k bytes, c the first block's size, made when first needed.
// Popping frees the heap blocks beyond the one after the top element's block. c must be a whole
// multiple of the element size. Elements are raw bytes: the owner constructs and destroys what it
// puts there. Ownership: the first block is borrowed and must outlive the stack. Threads: a
// single-thread value.
class SegmentedStack {
 public:
  static constexpr std::size_t kBlocks = 24;

  SegmentedStack(std::uint32_t elementSize, void* firstBlockBegin, void* firstBlockEnd) noexcept;
  SegmentedStack(const SegmentedStack&) = delete;
  SegmentedStack& operator=(const SegmentedStack&) = delete;
  // Frees the heap blocks.
  ~SegmentedStack();

  // The address of a new top element (its bytes uninitialised); callers pass the stack's element
  // size. std::bad_alloc when a block cannot be made, std::length_error beyond the 24th block.
  void* Push(std::uint32_t elementSize);
  // Removes the top `count` elements (at most all of them).
  void Pop(std::uint32_t count) noexcept;
  // Pops one element when the address is that of the top element; otherwise nothing.
  void PopIfTop(const void* element) noexcept;

  std::uint32_t Count() const noexcept { return count_; }
  bool IsEmpty() const noexcept { return count_ == 0; }
  // The element at the index (0 is the bottom); the index must be below Count().
  void* Element(std::uint32_t index) const noexcept;
  // The top element; the stack must not be empty.
  void* Top() const noexcept { return Element(count_ - 1); }

  // The start of block k, or null while it is not allocated. Production code never calls this.
  const void* BlockForTest(std::size_t k) const noexcept { return blocks_[k]; }

 private:
  std::uint32_t elementSize_;
  std::uint32_t firstBlockBytes_;
  std::uint32_t count_ = 0;
  char* blocks_[kBlocks] = {};
};

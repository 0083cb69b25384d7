/*
 * Holds a byte block as a begin and an end pointer; a move hands over both and leaves the source
 * empty, so the block is freed once.
 */
#pragma once
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// Sole owner of one heap byte block made by NewByteRange; frees it on destruction. Move-only.
class HeapArray {
 public:
  HeapArray() noexcept = default;
  // The block must start at the address that new[] returned, since delete[] gets exactly this
  // pointer.
  explicit HeapArray(MutableByteRange block) noexcept : begin_(block.position), end_(block.end) {}
  HeapArray(HeapArray&& other) noexcept : begin_(other.begin_), end_(other.end_) {
    other.begin_ = other.end_ = nullptr;
  }
  HeapArray& operator=(HeapArray&& other) noexcept {
    // Without this test a self-move would delete the block it is meant to keep.
    if (this != &other) {
      delete[] begin_;
      begin_ = other.begin_;
      end_ = other.end_;
      other.begin_ = other.end_ = nullptr;
    }
    return *this;
  }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  ~HeapArray() { delete[] begin_; }

  char* begin() const noexcept { return begin_; }
  char* end() const noexcept { return end_; }
  MutableByteRange Range() const noexcept { return MutableByteRange(begin_, end_); }

 private:
  char* begin_ = nullptr;
  char* end_ = nullptr;
};

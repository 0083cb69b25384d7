#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// A byte buffer that starts on a block the caller supplies (usually on the stack) and moves to one
// heap block of its own only when a reservation exceeds it. The pending data is [DataBegin,
// FreeBegin); new bytes are written at FreeBegin up to FreeEnd, and the user moves the two marks as
// it produces and consumes bytes. Ownership: the initial block is borrowed and must outlive the
// buffer; the heap block is owned. Threads: one at a time.
class GrowableBuffer {
 public:
  // Storage = the initial block; data and free space start at its beginning.
  explicit GrowableBuffer(MutableByteRange initialBlock) noexcept;
  // As above, but a heap block of `minimumSize` bytes replaces an initial block that is smaller.
  GrowableBuffer(MutableByteRange initialBlock, std::size_t minimumSize);
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  ~GrowableBuffer() { delete[] heapBegin_; }

  // When the storage holds fewer than n bytes: moves to a new heap block of n bytes, with the
  // pending data (at most n bytes) copied to its start and the free space after it up to the
  // block's end. Throws std::bad_alloc and then keeps the previous storage.
  void Reserve(std::size_t n);

  char* DataBegin() const noexcept { return dataBegin_; }
  char* FreeBegin() const noexcept { return freeBegin_; }
  char* FreeEnd() const noexcept { return freeEnd_; }
  char* StorageBegin() const noexcept { return storageBegin_; }
  char* StorageEnd() const noexcept { return storageEnd_; }
  std::size_t StorageSize() const noexcept {
    return static_cast<std::size_t>(storageEnd_ - storageBegin_);
  }
  ConstByteRange PendingData() const noexcept { return ConstByteRange(dataBegin_, freeBegin_); }
  MutableByteRange FreeSpace() const noexcept { return MutableByteRange(freeBegin_, freeEnd_); }
  // Marks bytes as consumed (data begin) or produced (free begin); both stay inside the storage.
  void SetDataBegin(char* position) noexcept { dataBegin_ = position; }
  void SetFreeBegin(char* position) noexcept { freeBegin_ = position; }

 private:
  char* freeBegin_;
  char* freeEnd_;
  char* dataBegin_;
  char* heapBegin_ = nullptr;
  char* heapEnd_ = nullptr;
  char* storageBegin_;
  char* storageEnd_;
};

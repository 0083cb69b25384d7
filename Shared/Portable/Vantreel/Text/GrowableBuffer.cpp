/*
 * Moves a buffer from the caller's block to an owned heap block by resetting all its marks
 * together; heapBegin_ stays null while the borrowed block is in use, so delete[] on it does
 * nothing.
 */
#include "Shared/Portable/Vantreel/Text/GrowableBuffer.h"

#include <algorithm>
#include <cstring>

GrowableBuffer::GrowableBuffer(MutableByteRange initialBlock) noexcept
    : freeBegin_(initialBlock.position),
      freeEnd_(initialBlock.end),
      dataBegin_(initialBlock.position),
      storageBegin_(initialBlock.position),
      storageEnd_(initialBlock.end) {}

GrowableBuffer::GrowableBuffer(MutableByteRange initialBlock, std::size_t minimumSize)
    : GrowableBuffer(initialBlock) {
  if (initialBlock.Length() < minimumSize) {
    heapBegin_ = new char[minimumSize];
    heapEnd_ = heapBegin_ + minimumSize;
    storageBegin_ = dataBegin_ = freeBegin_ = heapBegin_;
    storageEnd_ = freeEnd_ = heapEnd_;
  }
}

void GrowableBuffer::Reserve(std::size_t n) {
  // Compares the whole storage, consumed bytes included, not the free space.
  if (StorageSize() >= n) {
    return;
  }
  char* block = new char[n];
  const std::size_t pending = std::min(static_cast<std::size_t>(freeBegin_ - dataBegin_), n);
  if (pending != 0) {
    std::memcpy(block, dataBegin_, pending);
  }
  delete[] heapBegin_;
  // With 6 pending bytes and n = 32, the free space starts at offset 6 and has 26 bytes.
  heapBegin_ = storageBegin_ = dataBegin_ = block;
  heapEnd_ = storageEnd_ = freeEnd_ = block + n;
  freeBegin_ = block + pending;
}

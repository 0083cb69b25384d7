#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// A window of pending bytes kept at the start of a fixed block: [start, data end) holds the data,
// [data end, block end) is free. Consume drops bytes from the front by moving the rest back to the
// start, so the free space is always one piece at the end.
// Ownership: borrows the block, which must outlive the buffer. Threads: one at a time.
class ByteBuffer {
 public:
  ByteBuffer(char* begin, char* end) noexcept : start_(begin), dataEnd_(begin), blockEnd_(end) {}
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  ConstByteRange Data() const noexcept { return ConstByteRange(start_, dataEnd_); }
  std::size_t Length() const noexcept { return static_cast<std::size_t>(dataEnd_ - start_); }
  bool IsEmpty() const noexcept { return dataEnd_ == start_; }
  // Free bytes after the data.
  std::size_t Room() const noexcept { return static_cast<std::size_t>(blockEnd_ - dataEnd_); }

  // Copies the bytes after the data; raises DataOverflow, copying nothing, when they do not fit.
  void Append(ConstByteRange bytes);
  // Drops the first n bytes (all of them when n is larger) and moves the rest to the start.
  void Consume(std::size_t n) noexcept;
  void Clear() noexcept { dataEnd_ = start_; }

 private:
  char* start_;
  char* dataEnd_;
  char* blockEnd_;
};

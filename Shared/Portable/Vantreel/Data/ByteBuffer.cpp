/*
 * Append costs only the bytes added, whereas a partial Consume moves everything that remains.
 */
#include "Shared/Portable/Vantreel/Data/ByteBuffer.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Data/Errors.h"

void ByteBuffer::Append(ConstByteRange bytes) {
  const std::size_t n = bytes.Length();
  if (n > Room()) {
    throw DataOverflow();
  }
  if (n != 0) {
    std::memcpy(dataEnd_, bytes.begin, n);
    dataEnd_ += n;
  }
}

void ByteBuffer::Consume(std::size_t n) noexcept {
  if (n >= Length()) {
    Clear();
    return;
  }
  const std::size_t rest = Length() - n;
  // Source and destination overlap when more than n bytes remain, which memcpy does not permit.
  std::memmove(start_, start_ + n, rest);
  dataEnd_ = start_ + rest;
}

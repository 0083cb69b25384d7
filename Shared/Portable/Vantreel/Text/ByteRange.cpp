/*
 * Copies bytes between ranges after cutting the count to the shorter side, so a full destination
 * ends the copy early. The copy functions move the caller's cursors, which lets the next call
 * continue where the last one stopped.
 */
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

#include <algorithm>
#include <cstring>

// The bytes are uninitialised, and even a block of 0 bytes must be released with delete[].
MutableByteRange NewByteRange(std::size_t n) {
  char* block = new char[n];
  return MutableByteRange(block, block + n);
}

ConstByteRange& CopyIntoRange(ConstByteRange& source, MutableByteRange& destination) {
  const std::size_t n = std::min(source.Length(), destination.Length());
  // Ascending order shows when the ranges overlap: in "abcd", copying three bytes from 'a' onto
  // 'b' gives "aaaa", where memmove gives "aabc".
  for (std::size_t i = 0; i < n; ++i) {
    destination.position[i] = source.begin[i];
  }
  source.begin += n;
  destination.position += n;
  return source;
}

MutableByteRange& CopyBytesIntoRange(MutableByteRange& destination, ConstByteRange& source) {
  const std::size_t n = std::min(source.Length(), destination.Length());
  // An empty range may hold null pointers, which memmove does not accept even for 0 bytes.
  if (n != 0) {
    std::memmove(destination.position, source.begin, n);
  }
  source.begin += n;
  destination.position += n;
  return destination;
}

MutableByteRange& CopyRangeIntoOutput(MutableByteRange& output, ConstByteRange input) {
  const std::size_t n = std::min(input.Length(), output.Length());
  if (n != 0) {
    std::memmove(output.position, input.begin, n);
  }
  output.position += n;
  return output;
}

MutableByteRange GatherRanges(MutableByteRange destination, std::span<const UText<UTF8>> ranges) {
  // The by-value destination is the running cursor: with 5 bytes of room, "abc" and "def" leave
  // "abcde" and an empty remainder.
  for (const UText<UTF8>& range : ranges) {
    CopyRangeIntoOutput(destination, range);
  }
  return destination;
}

std::size_t TotalRangeLength(std::span<const UText<UTF8>> ranges) noexcept {
  std::size_t total = 0;
  for (const UText<UTF8>& range : ranges) {
    total += range.Length();
  }
  return total;
}

std::string JoinRanges(std::span<const UText<UTF8>> ranges) {
  std::string joined;
  joined.reserve(TotalRangeLength(ranges));
  for (const UText<UTF8>& range : ranges) {
    joined.append(range.View());
  }
  return joined;
}

#pragma once
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The two byte-range shapes of the relay, and the utilities that copy, gather and join them.
// Neither range owns memory. A UText<UTF8> has the shape of a ConstByteRange and converts both
// ways. Threads: plain values and pure functions.

// Constant input bytes [begin, end). Passed by value it is plain input; passed by reference to a
// consumer, the consumer moves begin forward past every byte it consumed.
struct ConstByteRange {
  const char* begin = nullptr;
  const char* end = nullptr;

  constexpr ConstByteRange() noexcept = default;
  constexpr ConstByteRange(const char* b, const char* e) noexcept : begin(b), end(e) {}
  constexpr ConstByteRange(UText<UTF8> text) noexcept : begin(text.begin()), end(text.end()) {}
  constexpr operator UText<UTF8>() const noexcept { return UText<UTF8>(begin, end); }
  constexpr std::size_t Length() const noexcept {
    return end > begin ? static_cast<std::size_t>(end - begin) : 0;
  }
  constexpr bool IsEmpty() const noexcept { return !(end > begin); }
};

// Writable output room [position, end). Passed by reference to a producer, the producer writes at
// position and moves it forward; the caller keeps the start pointer itself to know what was
// written.
struct MutableByteRange {
  char* position = nullptr;
  char* end = nullptr;

  constexpr MutableByteRange() noexcept = default;
  constexpr MutableByteRange(char* p, char* e) noexcept : position(p), end(e) {}
  // Room left.
  constexpr std::size_t Length() const noexcept {
    return end > position ? static_cast<std::size_t>(end - position) : 0;
  }
  constexpr bool IsFull() const noexcept { return !(end > position); }
};

// A new heap block of n bytes as [block, block + n); its owner is a HeapArray. Throws
// std::bad_alloc.
MutableByteRange NewByteRange(std::size_t n);

// Copies n = min(source length, destination room) bytes forward, one after the other from the
// first, and advances both ranges by n. Returns the source.
ConstByteRange& CopyIntoRange(ConstByteRange& source, MutableByteRange& destination);
// The same n bytes, overlap-safe; advances both ranges and returns the destination.
MutableByteRange& CopyBytesIntoRange(MutableByteRange& destination, ConstByteRange& source);
// Copies min(output room, input length) bytes overlap-safe to the output and advances only the
// output; what does not fit is dropped without an error.
MutableByteRange& CopyRangeIntoOutput(MutableByteRange& output, ConstByteRange input);
// Copies the ranges one after another into the destination, each cut to the room left, and returns
// the part of the destination that was not filled.
MutableByteRange GatherRanges(MutableByteRange destination, std::span<const UText<UTF8>> ranges);
std::size_t TotalRangeLength(std::span<const UText<UTF8>> ranges) noexcept;
// The concatenation as a standard string, allocated once.
std::string JoinRanges(std::span<const UText<UTF8>> ranges);
inline std::string JoinRanges(std::initializer_list<UText<UTF8>> ranges) {
  return JoinRanges(std::span<const UText<UTF8>>(ranges.begin(), ranges.size()));
}

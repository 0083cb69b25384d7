#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

// Searches of a byte range that read eight (or sixteen) bytes at a time where no byte of the word
// can be the one sought, and byte by byte from the first word that may hold one: the heads of
// requests are scanned for line breaks and control bytes, and their paths for the bytes that end a
// segment, on every request.
// Threads: pure functions.

namespace word_scan_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t Word(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A high bit in each byte of the word that equals `byte`, perhaps more (a byte above one that
// matched), never none when one matched.
constexpr std::uint64_t Equal(std::uint64_t word, unsigned char byte) noexcept {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// A high bit for each byte below `limit` (at most 0x80), perhaps more; never none when one is.
constexpr std::uint64_t Below(std::uint64_t word, unsigned char limit) noexcept {
  return (word - kOnes * limit) & ~word & kHighs;
}

}  // namespace word_scan_detail

// The first CR or LF of [begin, end), or end.
inline const char* FindLineBreak(const char* begin, const char* end) noexcept {
  using namespace word_scan_detail;
  const char* p = begin;
  while (end - p >= 8 && (Equal(Word(p), '\r') | Equal(Word(p), '\n')) == 0) {
    p += 8;
  }
  while (p < end && *p != '\r' && *p != '\n') {
    ++p;
  }
  return p;
}

// The first byte of [begin, end) that no line of a head may hold: a control byte other than HTAB,
// or DEL; end when there is none.
inline const char* FindControlByte(const char* begin, const char* end) noexcept {
  using namespace word_scan_detail;
  const auto isControl = [](char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return (value < 0x20 && byte != '\t') || value == 0x7F;
  };
  const char* p = begin;
  for (; end - p >= 8; p += 8) {
    const std::uint64_t word = Word(p);
    if ((Below(word, 0x20) | Equal(word, 0x7F)) == 0) {
      continue;
    }
    for (const char* byte = p; byte < p + 8; ++byte) {
      if (isControl(*byte)) {
        return byte;
      }
    }
  }
  while (p < end && !isControl(*p)) {
    ++p;
  }
  return p;
}

// The first byte of [begin, end) that is one of the four, or end. Reads sixteen bytes at a time
// (the compiler's vector lanes) while that many are left.
inline const char* FindAnyOf(const char* begin, const char* end, char a, char b, char c,
                             char d) noexcept {
  using Lanes = char __attribute__((vector_size(16)));
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  const char* p = begin;
  for (; end - p >= 16; p += 16) {
    Lanes lanes;
    std::memcpy(&lanes, p, sizeof lanes);
    const auto found = (lanes == a) | (lanes == b) | (lanes == c) | (lanes == d);
    std::uint64_t halves[2];
    std::memcpy(halves, &found, sizeof halves);
    if ((halves[0] | halves[1]) != 0) {
      return p + (halves[0] != 0 ? std::countr_zero(halves[0]) / 8
                                 : 8 + std::countr_zero(halves[1]) / 8);
    }
  }
  while (p < end && *p != a && *p != b && *p != c && *p != d) {
    ++p;
  }
  return p;
}

#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "Shared/Portable/Vantreel/Text/UText.h"

// A fixed list of N text ranges, built on the stack to join a few pieces without intermediate
// strings: TextRangeList<0>() + a + b is a TextRangeList<2>. It owns nothing; the texts must
// outlive it.
template <std::size_t N>
class TextRangeList {
 public:
  TextRangeList() = default;
  explicit TextRangeList(const std::array<UText<UTF8>, N>& ranges) : ranges_(ranges) {}

  // A list of N + 1: these ranges, then `range` last.
  TextRangeList<N + 1> operator+(UText<UTF8> range) const {
    std::array<UText<UTF8>, N + 1> more;
    for (std::size_t i = 0; i < N; ++i) {
      more[i] = ranges_[i];
    }
    more[N] = range;
    return TextRangeList<N + 1>(more);
  }

  std::span<const UText<UTF8>> Ranges() const noexcept { return ranges_; }
  operator std::span<const UText<UTF8>>() const noexcept { return ranges_; }
  const UText<UTF8>& operator[](std::size_t i) const noexcept { return ranges_[i]; }

 private:
  std::array<UText<UTF8>, N> ranges_{};
};

#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// The digits of one unsigned value on the caller's stack, for writers that build fixed-width fields
// (dates, times, versions) without allocating. Digits above 9 are lower-case letters, so bases 2 to
// 36 work. Threads: a plain value.
class NumberText {
 public:
  static constexpr std::size_t kPlaces = 64;

  // At least one digit ("0" for zero). A base outside 2-36 raises std::invalid_argument.
  explicit NumberText(UInt64 value, unsigned base = 10);

  // Adds '0' digits on the left until there are "width" digits (at most 64).
  void PadTo(std::size_t width) noexcept;
  // The digits, valid while this object lives.
  UText<UTF8> Text() const noexcept { return UText<UTF8>(digits_ + first_, digits_ + kPlaces); }
  CopiedUString<UTF8> ToString() const { return CopiedUString<UTF8>(Text()); }

 private:
  char digits_[kPlaces];
  std::size_t first_;  // index of the first digit; the digits end at kPlaces
};

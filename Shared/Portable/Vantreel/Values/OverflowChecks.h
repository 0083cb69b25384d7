#pragma once
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// Tests made before adding or multiplying sizes and counts that come from outside, so that a
// computation refuses instead of wrapping around. Pure functions.

// True when a + b fits in 32 unsigned bits.
constexpr bool CanAddUInt32(UInt32 a, UInt32 b) noexcept { return ~a >= b; }
// True when a + b fits in 64 unsigned bits.
constexpr bool CanAddUInt64(UInt64 a, UInt64 b) noexcept { return ~a >= b; }
// True when a * b fits in 32 unsigned bits.
constexpr bool CanMultiplyUInt32(UInt32 a, UInt32 b) noexcept {
  return a == 0 || UInt32(0xFFFFFFFFu) / a >= b;
}
// True when a * b fits in 64 unsigned bits.
constexpr bool CanMultiplyUInt64(UInt64 a, UInt64 b) noexcept {
  return a == 0 || ~UInt64(0) / a >= b;
}
// True for 0xFFFFFFFF, the value a 32-bit size computation returns when it overflowed.
constexpr bool IsOverflowMarker(UInt32 a) noexcept { return a == 0xFFFFFFFFu; }

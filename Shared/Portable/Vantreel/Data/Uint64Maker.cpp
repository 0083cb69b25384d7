/*
 * Parses a decimal number as its bytes arrive, keeping the value and both flags between writes, so
 * a number may be split across blocks.
 */
#include "Shared/Portable/Vantreel/Data/Uint64Maker.h"

#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

void Uint64Maker::Begin() {
  value_ = 0;
  digitSeen_ = false;
  failed_ = false;
}

void Uint64Maker::Write(const char* begin, const char* end) {
  for (const char* p = begin; p < end && !failed_; ++p) {
    if (*p >= '0' && *p <= '9') {
      // Without this flag a blank text would store 0 in the target.
      digitSeen_ = true;
      std::uint64_t times10 = 0;
      // A failed multiplication skips the addition. 18446744073709551615 still fits; with a last
      // digit of 6 the product fits and the addition overflows.
      failed_ = __builtin_mul_overflow(value_, std::uint64_t(10), &times10) ||
                __builtin_add_overflow(times10, static_cast<std::uint64_t>(*p - '0'), &value_);
    } else if (!BlankChars().Contains(*p)) {
      failed_ = true;
    }
  }
}

void Uint64Maker::End() {
  if (target_ != nullptr && digitSeen_ && !failed_) {
    *target_ = value_;
  }
}

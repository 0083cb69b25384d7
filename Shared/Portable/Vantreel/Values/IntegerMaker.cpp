/*
 * Builds the number digit by digit across Write calls, so a numeral may be split between buffers.
 */
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Values/OverflowChecks.h"

void IntegerMaker::Begin() {
  value_ = 0;
  digitSeen_ = false;
  failed_ = false;
}

void IntegerMaker::Write(const char* begin, const char* end) {
  // A failure ends the loop here and in later Write calls until Begin clears it.
  for (const char* p = begin; p < end && !failed_; ++p) {
    if (*p >= '0' && *p <= '9') {
      const UInt32 digit = static_cast<UInt32>(*p - '0');
      digitSeen_ = true;
      // For 4294967296, 429496729 * 10 still fits, but adding 6 does not.
      if (!CanMultiplyUInt32(value_, 10) || !CanAddUInt32(value_ * 10, digit)) {
        failed_ = true;
      } else {
        value_ = value_ * 10 + digit;
      }
    } else if (!BlankChars().Contains(*p)) {
      failed_ = true;
    }
  }
}

void IntegerMaker::End() {
  if (output_ != nullptr && HasValue()) {
    *output_ = value_;
  }
}

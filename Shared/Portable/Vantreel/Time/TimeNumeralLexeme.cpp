/*
 * Reads a run of digits into a count and a value that last between calls of Consume, then reports
 * them through End.
 */
#include "Shared/Portable/Vantreel/Time/TimeNumeralLexeme.h"

void TimeNumeralLexeme::Begin(std::uint64_t) {
  digits_ = 0;
  value_ = 0;
}

bool TimeNumeralLexeme::Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) {
  while (!input.IsEmpty() && *input.begin >= '0' && *input.begin <= '9') {
    // Digits past the fourth only make the numeral overlong; the value stops growing there.
    if (digits_ < kMaximumDigits) {
      value_ = value_ * 10 + (*input.begin - '0');
    }
    ++digits_;
    ++input.begin;
  }
  // The numeral may go on in the next piece: "20" then "15" is one numeral of four digits, 2015.
  if (input.IsEmpty()) {
    return false;
  }
  End(start, offset);
  return true;
}

void TimeNumeralLexeme::End(std::uint64_t, std::uint64_t) {
  if (digits_ > kMaximumDigits) {
    acceptor_->AcceptOverlongNumeral();
  } else {
    acceptor_->AcceptNumeral(digits_, value_);
  }
}

/*
 * Accumulates digits in value_ across Consume calls and delivers through End, whether a non-digit
 * or the end of the input closes the numeral.
 */
#include "Shared/Portable/Vantreel/Data/NumeralLexeme.h"

#include <limits>

void NumeralLexeme::Begin(std::uint64_t) {
  value_ = 0;
  oversized_ = false;
}

bool NumeralLexeme::Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) {
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  const char* const first = input.begin;
  while (!input.IsEmpty() && *input.begin >= '0' && *input.begin <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(*input.begin - '0');
    // Once a digit would pass the maximum the value stays; the later digits are only consumed.
    if (!oversized_) {
      // Tests before multiplying, so nothing wraps: at 1844674407370955161 a digit 5 still fits,
      // since (kMaximum - 5) / 10 equals that value, while for 6 the quotient is one less and the
      // numeral is oversized.
      if (value_ > (kMaximum - digit) / 10) {
        oversized_ = true;
      } else {
        value_ = value_ * 10 + digit;
      }
    }
    ++input.begin;
  }
  // "12" may still go on as "123" in the next write.
  if (input.IsEmpty()) {
    return false;
  }
  End(start, offset + static_cast<std::uint64_t>(input.begin - first));
  return true;
}

void NumeralLexeme::End(std::uint64_t start, std::uint64_t offset) {
  if (oversized_) {
    acceptor_->AcceptOversizedNumeral(start, offset);
  } else {
    acceptor_->AcceptNumeral(start, offset, value_);
  }
}

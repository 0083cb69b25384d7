#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Floating-point numbers to text at a given resolution (the diagnostics pages' percentages) and
// decimal numerals back (the JSON parser's numbers with a point). All arithmetic is in double
// precision, powers of ten by square and multiply. Threads: pure functions.

// The text of "value" showing units down to "resolution" (the size of the smallest unit worth
// showing; 0 or NaN means the value's own precision):
// - not finite: "NaN", "+infinity" or "-infinity"; zero of either sign: "0.0";
// - a value below half the resolution: "0", or "0." and as many zeros as the resolution has
//   decimals (at most 15), with "-" before a negative value ("-0");
// - at a resolution of 1 or coarser: the integer part, raised by one whenever any fraction remains
//   (12.34 gives "13.0", never rounded to tens), then ".0";
// - at a finer resolution: the integer part, "." and the fraction rounded to as many decimals as
// the
//   resolution has (exact halves to the lower neighbour, a carry into the integer part: 2.999 at
//   0.01 gives "3.00"); at most 15 significant digits;
// - magnitudes from 1e23 up, or a resolution below about 1e-23: the scientific form, the standard
//   form of the scaled value followed by "e", the sign and the exponent ("2.5e+30", "1.0e-10").
// Finite magnitudes from 1e15 up to 1e23 have no form here and raise TooLargeForStandardNotation.
ConstData<24> FormatFloat(double value, double resolution);

// The result of ParseFloat.
struct FloatReading {
  // Status bits.
  static constexpr std::uint32_t kInexact = 1;
  static constexpr std::uint32_t kUnderflow = 2;
  static constexpr std::uint32_t kOverflow = 4;

  double value = 0;
  // The size of one unit in the last digit the text gave ("1.50": 0.01; "1200": 100), never below
  // the spacing of doubles at the value.
  double resolution = 1;
  // 0; kInexact | kOverflow (5) when the value is infinite; kInexact | kUnderflow (3) when nonzero
  // digits gave zero or a subnormal value.
  std::uint32_t status = 0;
};

// A decimal numeral: optional blanks and sign, digits with at most one ".", and an optional
// exponent "e" or "E" with an optional sign and at least one digit; blanks between digits are
// skipped. A text holding 'n' or 'N' is a name instead: "nan" (no sign), or "inf" / "infinity" with
// an optional sign, in any case and with blanks around. Anything else raises NotAFloatingPoint.
// The digits are summed and scaled in double precision, so the last bit may differ from the double
// nearest to the text.
FloatReading ParseFloat(UText<UTF8> text);

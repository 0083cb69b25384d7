#include "Shared/Portable/Vantreel/Values/FloatText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;
// Exponents beyond this give infinity or zero anyway; clamping keeps them in int range.
constexpr std::int64_t kExponentLimit = 100000;

// 10^n by square and multiply; a negative power is the reciprocal of the positive one.
double Pow10(std::int64_t n) {
  std::uint64_t e = static_cast<std::uint64_t>(n < 0 ? -n : n);
  double result = 1;
  double base = 10;
  while (e != 0) {
    if ((e & 1) != 0) {
      result *= base;
    }
    e >>= 1;
    if (e != 0) {
      base *= base;
    }
  }
  return n < 0 ? 1 / result : result;
}

// |x| minus the next double below |x|, but at least the smallest normal double.
double Gap(double x) {
  const double magnitude = std::fabs(x);
  const double gap = magnitude - std::nextafter(magnitude, -1.0);
  return gap >= kSmallestNormal ? gap : kSmallestNormal;
}

// floor(log10(max(r, gap(x)) / 0.95)): the decimal place of the smallest unit worth showing. A NaN
// resolution counts as the gap.
std::int64_t ResolutionExponent(double x, double resolution) {
  const double gap = Gap(x);
  const double unit = std::isnan(resolution) ? gap : std::max(resolution, gap);
  const double exponent = std::floor(std::log10(unit / 0.95));
  return static_cast<std::int64_t>(
      std::clamp(exponent, double(-kExponentLimit), double(kExponentLimit)));
}

// floor(log10 |v|) of a finite nonzero value.
std::int64_t DecimalExponent(double v) {
  return static_cast<std::int64_t>(std::floor(std::log10(std::fabs(v))));
}

// Rounds x >= 0 to an integer, exact halves to the lower neighbour (2.5 gives 2, 3.5 gives 3).
double RoundFraction(double x) {
  const double a = std::fmod(x, 2);
  return a <= 0.5 ? x - a : (a <= 1.5 ? x - a + 1 : x - a + 2);
}

// Appends, cutting at the end of the area (the forms stay well within it).
void Put(MutableByteRange& out, UText<UTF8> text) { CopyRangeIntoOutput(out, text); }

// Writes "NaN", "+infinity" or "-infinity" for a value that is not finite; false for a finite one.
bool PutNonFinite(MutableByteRange& out, double v) {
  if (std::isnan(v)) {
    Put(out, "NaN");
  } else if (std::isinf(v)) {
    Put(out, v > 0 ? "+infinity" : "-infinity");
  } else {
    return false;
  }
  return true;
}

// As PutNonFinite, and "0.0" for a zero of either sign: the values both forms write alike.
bool PutNonFiniteOrZero(MutableByteRange& out, double v) {
  if (v == 0) {
    Put(out, "0.0");
    return true;
  }
  return PutNonFinite(out, v);
}

void PutStandard(MutableByteRange& out, double v, double resolution) {
  if (PutNonFiniteOrZero(out, v)) {
    return;
  }
  if (v < 0) {
    Put(out, "-");
    v = -v;
  }
  const std::int64_t e = ResolutionExponent(v, resolution);
  if (Pow10(e) * 0.5 >= v) {
    Put(out, "0");
    if (e < 0) {
      Put(out, ".");
      Put(out, UText<UTF8>("000000000000000").View().substr(0, std::min<std::int64_t>(-e, 15)));
    }
    return;
  }
  const std::int64_t l = std::max<std::int64_t>(DecimalExponent(v), 0);
  if (l >= 15) {
    throw TooLargeForStandardNotation();
  }
  const std::int64_t c = std::max(e, l - 14);  // at most 15 significant digits
  UInt64 integer = static_cast<UInt64>(v);
  const double fraction = v - static_cast<double>(integer);
  if (c >= 0 || fraction == 0) {
    // Any fraction left at a whole-unit resolution raises the integer part.
    if (c >= 0 && fraction != 0) {
      ++integer;
    }
    Put(out, FormatDecimal<UInt64>(integer));
    Put(out, ".0");
    return;
  }
  const double scale = Pow10(-c);
  double decimals = RoundFraction(scale * fraction);
  if (decimals == scale) {
    ++integer;
    decimals = 0;
  }
  Put(out, FormatDecimal<UInt64>(integer));
  Put(out, ".");
  Put(out, FormatDecimal<UInt64>(static_cast<UInt64>(decimals), static_cast<std::uint32_t>(-c)));
}

void PutScientific(MutableByteRange& out, double v, double resolution) {
  if (PutNonFiniteOrZero(out, v)) {
    return;
  }
  const std::int64_t x = std::max(ResolutionExponent(v, resolution), DecimalExponent(v));
  const double scale = Pow10(x);
  PutStandard(out, v / scale, resolution / scale);
  if (x != 0) {
    Put(out, x > 0 ? "e+" : "e-");
    Put(out, FormatDecimal<UInt64>(static_cast<UInt64>(x > 0 ? x : -x)));
  }
}

// ---- Reading ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::int64_t CountDigits(std::string_view text) {
  return std::count_if(text.begin(), text.end(), IsDigit);
}

std::string_view SkipLeadingSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimSpaces(std::string_view text) {
  text = SkipLeadingSpaces(text);
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The digits summed left to right (spaces skipped, any other byte raises), plus "base", times
// 10^power.
double AccumulateDigits(std::string_view text, double base, std::int64_t power) {
  double sum = 0;
  for (const char c : text) {
    if (IsDigit(c)) {
      sum = sum * 10 + (c - '0');
    } else if (c != ' ') {
      throw NotAFloatingPoint();
    }
  }
  return (sum + base) * Pow10(power);
}

// Takes a leading "-" or "+" off the text; true for "-".
bool TakeSign(std::string_view& text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
  }
  return false;
}

bool IsInfinityName(std::string_view name) {
  return TextEqualsIgnoringCase(name, "inf") || TextEqualsIgnoringCase(name, "infinity");
}

FloatReading ParseFloatName(std::string_view text) {
  text = SkipLeadingSpaces(text);
  FloatReading reading;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    const bool negative = TakeSign(text);
    if (!IsInfinityName(TrimSpaces(text))) {
      throw NotAFloatingPoint();
    }
    reading.value = negative ? -HUGE_VAL : HUGE_VAL;
    return reading;
  }
  const std::string_view name = TrimSpaces(text);
  if (TextEqualsIgnoringCase(name, "nan")) {
    reading.value = std::numeric_limits<double>::quiet_NaN();
  } else if (IsInfinityName(name)) {
    reading.value = HUGE_VAL;
  } else {
    throw NotAFloatingPoint();
  }
  return reading;
}

// The exponent after "e": blanks, an optional sign, then at least one digit.
std::int64_t ParseExponent(std::string_view text) {
  text = SkipLeadingSpaces(text);
  const bool negative = TakeSign(text);
  if (CountDigits(text) == 0) {
    throw NotAFloatingPoint();
  }
  const double magnitude = std::min(AccumulateDigits(text, 0, 0), double(kExponentLimit));
  const std::int64_t exponent = static_cast<std::int64_t>(magnitude);
  return negative ? -exponent : exponent;
}

}  // namespace

ConstData<24> FormatFloat(double value, double resolution) {
  char area[24];
  MutableByteRange out(area, area + sizeof area);
  if (!PutNonFinite(out, value)) {
    const std::int64_t e = ResolutionExponent(value, resolution);
    if (std::fabs(value) < Pow10(23) && e > -23) {
      PutStandard(out, value, resolution);
    } else {
      PutScientific(out, value, resolution);
    }
  }
  return ConstData<24>(UText<UTF8>(area, out.position));
}

FloatReading ParseFloat(UText<UTF8> text) {
  const std::string_view all = text.View();
  if (all.find_first_of("nN") != std::string_view::npos) {
    return ParseFloatName(all);
  }
  const std::size_t exponentAt = all.find_first_of("eE");
  const bool hasExponent = exponentAt != std::string_view::npos;
  const std::int64_t x = hasExponent ? ParseExponent(all.substr(exponentAt + 1)) : 0;

  const std::string_view mantissa = all.substr(0, exponentAt);
  const std::size_t pointAt = mantissa.find('.');
  const bool hasPoint = pointAt != std::string_view::npos;
  std::string_view integerPart = mantissa.substr(0, pointAt);
  const std::string_view fractionPart = hasPoint ? mantissa.substr(pointAt + 1) : "";
  const std::int64_t i = CountDigits(integerPart);
  const std::int64_t f = CountDigits(fractionPart);
  if (i == 0 && f == 0) {
    throw NotAFloatingPoint();
  }
  // The fraction is checked even without digits, so "1.x" is refused.
  const double fraction = AccumulateDigits(fractionPart, 0, 0) * Pow10(-f);

  // Blanks, an optional sign, then the integer digits. Without integer digits (".5", "-.5") only
  // blanks may stand around the sign.
  integerPart = SkipLeadingSpaces(integerPart);
  const bool negative = TakeSign(integerPart);
  double value;
  if (i > 0) {
    value = AccumulateDigits(integerPart, fraction, x);
  } else {
    if (!TrimSpaces(integerPart).empty()) {
      throw NotAFloatingPoint();
    }
    value = fraction * Pow10(x);
  }
  if (negative) {
    value = -value;
  }

  // Trailing zeros of the mantissa's digits: "1200.00" has 4.
  std::int64_t trailingZeros = 0;
  for (const char c : mantissa) {
    if (c == '0') {
      ++trailingZeros;
    } else if (IsDigit(c)) {
      trailingZeros = 0;
    }
  }
  const std::int64_t r = (!hasPoint && !hasExponent) ? std::min(trailingZeros, i - 1) : x - f;

  FloatReading reading;
  reading.value = value;
  reading.resolution = std::max(Pow10(r), Gap(value));
  if (std::isinf(value)) {
    reading.status = FloatReading::kInexact | FloatReading::kOverflow;
  } else if (std::fabs(value) < kSmallestNormal && trailingZeros < i + f) {
    reading.status = FloatReading::kInexact | FloatReading::kUnderflow;
  }
  return reading;
}

/*
 * Rounds and normalises decimal numbers as strings of digits, so their length is not bound by an
 * integer type and no binary rounding creeps in. A text is split into sign, integer and fraction,
 * the fraction is cut or padded, and a carry may run on into the integer. The integer functions
 * pass their digits through the same path.
 */
#include "Shared/Portable/Vantreel/Values/LocaleNumbers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/ASCIIConversion.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

struct DecimalNumber {
  bool negative;
  std::string integer;   // digits, possibly empty
  std::string fraction;  // digits, possibly empty
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Either side of the point may be empty, so ".5" and "5." are accepted, but not both, which rules
// out "", "-" and ".". A second point stays in the fraction and fails the digit test.
std::optional<DecimalNumber> ParseDecimalNumber(std::string_view text) {
  DecimalNumber number{false, {}, {}};
  if (!text.empty() && text.front() == '-') {
    number.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (!std::all_of(integer.begin(), integer.end(), IsDigit) ||
      !std::all_of(fraction.begin(), fraction.end(), IsDigit) ||
      integer.size() + fraction.size() == 0) {
    return std::nullopt;
  }
  number.integer = integer;
  number.fraction = fraction;
  return number;
}

// Adds one unit in the last place of `digits`; returns true when it carries out of the first.
bool Increment(std::string& digits) {
  // An empty string carries at once, which lets a rounding to 0 digits pass straight on to the
  // integer.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

}  // namespace

AutoUString<UTF8> FormatNumberForLocale(UText<UTF8> numberText, std::uint32_t digits) {
  std::optional<DecimalNumber> number = ParseDecimalNumber(numberText.View());
  if (!number) {
    return ASCIIToUTF8(numberText);
  }
  std::string integer = std::move(number->integer);
  std::string fraction = std::move(number->fraction);
  // The first dropped digit alone decides the rounding, and it must be read before the resize cuts
  // it off.
  const bool roundUp = fraction.size() > digits && fraction[digits] >= '5';
  fraction.resize(digits, '0');
  // The order matters: the integer is touched only when the fraction carries out. "9.995" with 2
  // digits turns "99" into "00", then "9" into "0", and the inserted 1 gives "10.00".
  if (roundUp && Increment(fraction) && Increment(integer)) {
    integer.insert(integer.begin(), '1');
  }
  // With no non-zero digit the search returns npos, which min clamps to the size, so the whole
  // string is erased and becomes "0" below.
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  if (integer.empty()) {
    integer = "0";
  }
  // Judged after rounding, so "-0.004" with 2 digits gives "0.00" without a sign.
  const bool zero = integer == "0" && fraction.find_first_not_of('0') == std::string::npos;
  std::string text = number->negative && !zero ? "-" + integer : integer;
  if (digits != 0) {
    text += '.';
    text += fraction;
  }
  return AutoUString<UTF8>(text);
}

AutoUString<UTF8> FormatIntegerForLocale(std::uint64_t value) {
  return FormatNumberForLocale(FormatDecimal<UInt64>(value), 0);
}

CopiedUString<UTF8> LocaleDecimalText(std::uint64_t value) {
  return CopiedUString<UTF8>(FormatIntegerForLocale(value));
}

/*
 * Checks decimal text rounded or padded to a given number of decimals, and integers written
 * without grouping. Text that is not a plain number comes back unchanged, whereas invalid encoding
 * raises.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Values/LocaleNumbers.h"

namespace {

TEST(LocaleNumbersTest, FormatsWithExactlyTheGivenDecimals) {
  struct Case {
    const char* text;
    std::uint32_t digits;
    const char* formatted;
  };
  // Halves round away from zero, so "-1.5" gives "-2", and a carry may lengthen the number:
  // "9.995" becomes "10.00". A result of zero loses its minus sign.
  const Case cases[] = {
      {"12.5", 2, "12.50"},
      {"1234567", 0, "1234567"},
      {"12.345", 2, "12.35"},
      {"12.344", 2, "12.34"},
      {"9.995", 2, "10.00"},
      {"-1.5", 0, "-2"},
      {".5", 1, "0.5"},
      {"5.", 1, "5.0"},
      {"007", 0, "7"},
      {"-0.001", 2, "0.00"},
      {"0", 3, "0.000"},
      {"abc", 2, "abc"},
      {"", 2, ""},
      {"1.2.3", 1, "1.2.3"},
      {"+1", 0, "+1"},
      {"-", 0, "-"},
      {"1,5", 1, "1,5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.digits));
    EXPECT_EQ(FormatNumberForLocale(c.text, c.digits), c.formatted);
  }
  EXPECT_THROW(FormatNumberForLocale("1\xC3\xA9", 0), InvalidTextEncoding);
}

TEST(LocaleNumbersTest, IntegersArePlainDigits) {
  EXPECT_EQ(FormatIntegerForLocale(1234567), "1234567");
  EXPECT_EQ(FormatIntegerForLocale(0), "0");
  EXPECT_EQ(LocaleDecimalText(18446744073709551615u), "18446744073709551615");
}

}  // namespace

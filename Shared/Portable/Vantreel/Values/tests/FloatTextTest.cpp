/*
 * Pins how a double becomes text at a given resolution, and how text becomes a value with a
 * resolution and a status. The two directions are tested apart, mostly by tables whose rows are
 * named in the failure trace. Formatting uses the resolution to decide which digits appear, while
 * parsing derives it from the digits written. Refusals show as exceptions, one type for each
 * direction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/FloatText.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(FloatTextTest, FormatsAtTheGivenResolution) {
  struct Case {
    double value, resolution;
    const char* text;
  };
  // A value that rounds away loses its fraction but keeps its sign ("0", "-0"), while an exact
  // zero of either sign gives "0.0". When the resolution exceeds the value, the exponent comes
  // from the resolution: 3e23 at 1e30 is "0e+30".
  const Case cases[] = {
      {12.34, 1, "13.0"},  // any fraction raises a whole-unit result
      {12, 1, "12.0"},
      {1234.5, 100, "1235.0"},  // never rounded to hundreds
      {0.3, 1, "0"},
      {0.6, 1, "1.0"},
      {-0.3, 1, "-0"},
      {0.0, 1, "0.0"},
      {-0.0, 1, "0.0"},
      {0.001, 0.01, "0.00"},
      {12.34, 0.01, "12.34"},
      {12, 0.01, "12.0"},
      {0.5, 0.1, "0.5"},
      {2.999, 0.01, "3.00"},  // carry into the integer part
      {0.25, 0.1, "0.2"},     // an exact half goes to the lower neighbour
      {0.36, 0.1, "0.4"},
      {-1.5, 0.1, "-1.5"},
      {1e-10, 0, "1.0e-10"},
      {2.5e30, 1e29, "2.5e+30"},
      {3e23, 1e30, "0e+30"},
      {1e23, 1, "1.0e+23"},
      {kInfinity, 1, "+infinity"},
      {-kInfinity, 1, "-infinity"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.resolution));
    EXPECT_EQ(FormatFloat(c.value, c.resolution).Text(), c.text);
  }
  // The refusal goes by magnitude, not sign. It does not cover every larger value: 1e23 at the
  // same resolution is written with an exponent above.
  EXPECT_THROW(FormatFloat(1e16, 1), TooLargeForStandardNotation);
  EXPECT_THROW(FormatFloat(-1e15, 1), TooLargeForStandardNotation);
  // The longest forms stay within the 24-byte result.
  EXPECT_NO_THROW(FormatFloat(-123456789012345.0, 1e-20));
  // The extremes of a double need a sign and a three-digit exponent together.
  EXPECT_NO_THROW(FormatFloat(-std::numeric_limits<double>::denorm_min(), 0));
  EXPECT_NO_THROW(FormatFloat(-std::numeric_limits<double>::max(), 0));
}

TEST(FloatTextTest, ParsesValueResolutionAndStatus) {
  struct Case {
    const char* text;
    double value, resolution;
    std::uint32_t status;
  };
  // The resolution is the place of the last significant digit, scaled by the exponent: in "1.5e3"
  // the 5 stands at 0.1, and 0.1 * 1000 = 100. Trailing zeros count after a decimal point ("1.50"
  // gives 0.01) but not in a whole number ("1200" gives 100).
  const Case cases[] = {
      {"1.50", 1.5, 0.01, 0},
      {"  -2.5e-3", -0.0025, 0.0001, 0},
      {"1200", 1200, 100, 0},
      {"1000", 1000, 1000, 0},
      {"0", 0, 1, 0},
      {"10", 10, 10, 0},
      {"1.5e3", 1500, 100, 0},
      {"15e2", 1500, 100, 0},
      {"0.000", 0, 0.001, 0},
      {"1e400", kInfinity, kInfinity, 5},
      {"1e-400", 0, std::numeric_limits<double>::min(), 3},
      {"1.", 1, 1, 0},
      {".5", 0.5, 0.1, 0},
      {"-.5", -0.5, 0.1, 0},
      {"1 000", 1000, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FloatReading reading = ParseFloat(c.text);
    // Compares within a few units in the last place, since values such as 0.0001 have no exact
    // binary form; equal infinities pass too.
    EXPECT_DOUBLE_EQ(reading.value, c.value);
    EXPECT_DOUBLE_EQ(reading.resolution, c.resolution);
    EXPECT_EQ(reading.status, c.status);
  }
}

TEST(FloatTextTest, ParsesNamesAndRefusesMalformedText) {
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
  EXPECT_TRUE(std::isnan(ParseFloat(" nan ").value));
  EXPECT_EQ(ParseFloat("-INF").value, -kInfinity);
  EXPECT_EQ(ParseFloat("+ Infinity ").value, kInfinity);
  EXPECT_EQ(ParseFloat("inf").value, kInfinity);
  // A named infinity has resolution 1, unlike the overflowing "1e400", whose resolution is
  // infinite.
  EXPECT_EQ(ParseFloat("inf").resolution, 1.0);
  for (const char* bad :
       {"1.2.3", "1e", "1e+", ".", "", "-nan", "nano", "x.5", "1.x", "1e5.5", "--5", "1-2", "e5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseFloat(bad), NotAFloatingPoint);
  }
}

}  // namespace

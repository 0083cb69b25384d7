/*
 * Checks a time of day without a date: adding and subtracting seconds wraps within one day,
 * differences are signed, and validity depends on the range of each field.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Shared/Portable/Vantreel/Time/TimeOfDay.h"

namespace {

// Only the remainder of a day matters: 86'400 * 3 + 61 moves noon by 61 seconds, and taking 86'400
// + 31 from 00:00:30 goes one second below midnight, to 23:59:59.
TEST(TimeOfDayTest, ArithmeticWrapsAroundMidnight) {
  const struct {
    TimeOfDay start;
    std::uint32_t add;
    std::uint32_t subtract;
    TimeOfDay expected;
  } cases[] = {
      {{23, 59, 59}, 1, 0, {0, 0, 0}},
      {{23, 59, 59}, 86'399, 0, {23, 59, 58}},
      {{12, 0, 0}, 86'400 * 3 + 61, 0, {12, 1, 1}},  // whole days fall away
      {{0, 0, 0}, 0, 1, {23, 59, 59}},
      {{0, 0, 30}, 0, 86'400 + 31, {23, 59, 59}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.start.hour) << ":" << int(c.start.minute) << ":"
                                    << int(c.start.second) << " +" << c.add << " -" << c.subtract);
    TimeOfDay t = c.start;
    // Both calls run for each row, with one amount zero, so a zero amount must leave the time as
    // it is.
    t.AddSeconds(c.add);
    t.SubtractSeconds(c.subtract);
    EXPECT_EQ(t, c.expected);
  }
}

TEST(TimeOfDayTest, SecondsSinceIsSignedAndValidityChecksEachField) {
  EXPECT_EQ(TimeOfDay(1, 0, 0).SecondsSince(TimeOfDay(0, 59, 30)), 30);
  EXPECT_EQ(TimeOfDay(0, 59, 30).SecondsSince(TimeOfDay(1, 0, 0)), -30);
  EXPECT_TRUE(TimeOfDay(23, 59, 59).IsValid());
  EXPECT_FALSE(TimeOfDay(24, 0, 0).IsValid());
  EXPECT_FALSE(TimeOfDay(0, 60, 0).IsValid());
  // Second 60 is refused, so a leap second cannot be expressed.
  EXPECT_FALSE(TimeOfDay(0, 0, 60).IsValid());
}

}  // namespace

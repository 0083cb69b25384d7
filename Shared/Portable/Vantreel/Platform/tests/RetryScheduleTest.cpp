/*
 * Drives a retry schedule with made-up times and settable random bits, so that no test has to
 * wait. A test sets the bits, builds a schedule or takes one from FailedOnce, reports attempts
 * through OnFailure or OnSuccess, and compares NextAttempt to the microsecond. The upper end of a
 * random range is exclusive, which is why expected values are often one microsecond off a round
 * number. The last tests call RandomPortion, the source of such jitter, directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "tests/fakes/FixedRandomBits.h"

namespace {

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
constexpr Time kStart = 1700000000 * kSecond;

// Runs every test with the given random bits, so that both ends of each range are exact.
class RetryScheduleTest : public ::testing::Test {
 protected:
  // Has to run before the schedule is built or told of an attempt, as the delay is drawn then.
  void UseBits(std::uint32_t bits) { randomBits.Set(bits); }

  // A schedule with minimum 10 s and maximum 60 s whose last attempt, a failure, was at kStart.
  RetrySchedule FailedOnce() {
    // The last attempt and the last success are the same moment, so the schedule starts without a
    // failing streak and OnFailure reports the first failure.
    RetrySchedule schedule(10 * kSecond, 60 * kSecond, 160 * kSecond, kStart - kSecond,
                           kStart - kSecond, randomBits);
    schedule.OnFailure(kStart);
    return schedule;
  }

  FixedRandomBits randomBits;
};

constexpr std::uint32_t kLowest = 0;
constexpr std::uint32_t kHighest = 0xFFFFFFFF;

TEST_F(RetryScheduleTest, FailureDelaysGrowWithTheTimeSinceThePreviousFailure) {
  // A gap of 20 s gives 25 s up to just under 35 s, which is 1.25 to 1.75 times the gap. By that
  // ratio 100 s would give at least 125 s and is cut to the maximum of 60 s, while 7 s would give
  // 8.75 s at the low end and is raised to the minimum of 10 s.
  const struct {
    const char* name;
    std::int64_t sincePrevious;  // 0: the first failure
    std::uint32_t bits;
    std::int64_t delay;
  } kCases[] = {
      {"FirstLowest", 0, kLowest, 10 * kSecond},
      {"FirstHighest", 0, kHighest, 15 * kSecond - 1},
      {"After20sLowest", 20 * kSecond, kLowest, 25 * kSecond},
      {"After20sHighest", 20 * kSecond, kHighest, 35 * kSecond - 1},
      {"After100sLowest", 100 * kSecond, kLowest, 60 * kSecond},
      {"After100sHighest", 100 * kSecond, kHighest, 60 * kSecond},
      {"After1sRaisedToTheMinimum", 1 * kSecond, kHighest, 10 * kSecond},
      {"After7sLowRaisedHighKept", 7 * kSecond, kLowest, 10 * kSecond},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UseBits(c.bits);
    if (c.sincePrevious == 0) {
      EXPECT_EQ(FailedOnce().NextAttempt(), kStart + c.delay);
    } else {
      RetrySchedule schedule = FailedOnce();
      schedule.OnFailure(kStart + c.sincePrevious);
      EXPECT_EQ(schedule.NextAttempt(), kStart + c.sincePrevious + c.delay);
      EXPECT_EQ(schedule.LastAttempt(), kStart + c.sincePrevious);
    }
  }
}

TEST_F(RetryScheduleTest, ANarrowRangeKeepsTheFirstDelayBelowTheMaximum) {
  for (std::uint32_t bits : {kLowest, kHighest}) {
    UseBits(bits);
    // A last success before the last attempt means a failing streak. With a minimum of 10 s the
    // first delay could reach nearly 15 s, so the random range itself must shrink; merely capping
    // the result would give exactly 12 s and fail the strict comparison.
    const RetrySchedule schedule(10 * kSecond, 12 * kSecond, 160 * kSecond, kStart, kStart - 1,
                                 randomBits);
    EXPECT_GE(schedule.NextAttempt(), kStart + 10 * kSecond);
    EXPECT_LT(schedule.NextAttempt(), kStart + 12 * kSecond);
  }
}

TEST_F(RetryScheduleTest, ASuccessWaitsOneIntervalLessJitter) {
  // Up to 10 s is taken off the 160 s. The highest bits take off one microsecond less than 10 s,
  // which leaves 150 s and 1 microsecond.
  const struct {
    std::uint32_t bits;
    std::int64_t next;
  } kCases[] = {{kLowest, 160 * kSecond}, {kHighest, 150 * kSecond + 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    UseBits(c.bits);
    RetrySchedule schedule = FailedOnce();
    schedule.OnSuccess(kStart + 5 * kSecond);
    EXPECT_EQ(schedule.NextAttempt(), kStart + 5 * kSecond + c.next);
    EXPECT_FALSE(schedule.IsFailing());
    // Built without a failing streak, the schedule starts the same way.
    const RetrySchedule built(10 * kSecond, 60 * kSecond, 160 * kSecond, kStart, kStart,
                              randomBits);
    EXPECT_EQ(built.NextAttempt(), kStart + c.next);
  }
}

// A clock that went back must not pull the next attempt forward or push it away.
TEST_F(RetryScheduleTest, TimesBeforeTheLastAttemptLeaveTheNextAttempt) {
  UseBits(kHighest);
  RetrySchedule schedule = FailedOnce();
  const Time next = schedule.NextAttempt();
  schedule.OnFailure(kStart - 1);
  EXPECT_EQ(schedule.NextAttempt(), next);
  EXPECT_EQ(schedule.LastAttempt(), kStart);

  schedule.OnSuccess(kStart - 1);
  EXPECT_EQ(schedule.NextAttempt(), next);
  // The time of the success is still recorded, though the attempt times stay.
  EXPECT_EQ(schedule.LastSuccess(), kStart - 1);
  EXPECT_EQ(schedule.LastAttempt(), kStart);
}

TEST_F(RetryScheduleTest, NotBeforeMovesOnlyAnOverdueAttempt) {
  UseBits(kHighest);
  RetrySchedule schedule = FailedOnce();
  const Time next = schedule.NextAttempt();
  schedule.NotBefore(next);
  EXPECT_EQ(schedule.NextAttempt(), next);
  schedule.NotBefore(next + 1);
  // The attempt is now overdue by one microsecond, so it moves to the given time plus a random
  // part below 10 s. This keeps callers that were held up together from all starting at once.
  EXPECT_EQ(schedule.NextAttempt(), next + 1 + 10 * kSecond - 1);
}

TEST_F(RetryScheduleTest, RandomPortionStaysBelowTheDuration) {
  for (std::uint32_t bits : {kLowest, kHighest}) {
    UseBits(bits);
    EXPECT_EQ(RandomPortion(0, randomBits), 0);
    EXPECT_EQ(RandomPortion(1, randomBits), 0);
    // INT64_MAX times 32 random bits does not fit in 64 bits, so this also checks the scaling for
    // overflow.
    EXPECT_LT(RandomPortion(INT64_MAX, randomBits), INT64_MAX);
  }
  UseBits(0x80000000);
  // 0x80000000 is half of the 32-bit range, so half of the duration comes back.
  EXPECT_EQ(RandomPortion(1000000, randomBits), 500000);
}

// Reseeding from a clock of whole seconds made every fallback within a second give the same
// jitter.
TEST_F(RetryScheduleTest, TheFallbackGeneratorVariesWithinOneSecond) {
  randomBits.Fail();
  std::set<std::int64_t> portions;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t portion = RandomPortion(1000000, randomBits);
    EXPECT_GE(portion, 0);
    EXPECT_LT(portion, 1000000);
    portions.insert(portion);
  }
  // The set keeps distinct values only, so more than one entry means that the draws differed.
  EXPECT_GT(portions.size(), 1u);
}

TEST_F(RetryScheduleTest, TheLibraryGeneratorVaries) {
  std::set<std::int64_t> portions;
  for (int i = 0; i < 20; ++i) {
    portions.insert(RandomPortion(INT64_MAX));
  }
  EXPECT_GT(portions.size(), 1u);
}

}  // namespace

#include "bench/FloorJudge.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

namespace {

// The depth of the median's interval against the order statistics' table for a coverage of at
// least nine in ten.
TEST(FloorJudgeTest, TheMediansIntervalHoldsItNineTimesInTen) {
  struct Case {
    std::size_t runs;
    std::size_t depth;
  };
  const Case cases[] = {{0, 0}, {3, 0}, {4, 0}, {5, 1},  {6, 1},
                        {9, 2}, {10, 2}, {15, 4}, {20, 6}, {30, 11}};
  for (const Case& c : cases) {
    EXPECT_EQ(MedianIntervalDepth(c.runs), c.depth) << c.runs << " runs";
  }
}

TEST(FloorJudgeTest, OnlyRunsThatSettleOneSideOfTheFloorCloseTheVerdict) {
  const std::vector<double> fiveAbove{0.98, 1.02, 0.99, 1.05, 1.01};
  const std::vector<double> fiveBelow{0.90, 0.95, 0.93, 0.96, 0.91};
  const std::vector<double> fiveAcross{0.95, 1.02, 0.99, 1.05, 1.01};
  struct Case {
    const char* what;
    std::vector<double> ratios;
    double floor;
    bool atMost;
    bool repeated;
    bool open;
  };
  const Case cases[] = {
      {"no floor", fiveBelow, 0, false, true, false},
      {"first runs whose median meets", fiveAcross, 0.97, false, false, false},
      {"first runs whose median misses", {0.95, 0.96, 0.99, 0.94, 1.05}, 0.97, false, false, true},
      {"repeats all above", fiveAbove, 0.97, false, true, false},
      {"repeats all below", fiveBelow, 0.97, false, true, false},
      {"repeats on both sides", fiveAcross, 0.97, false, true, true},
      {"too few repeats to settle", {1.02, 1.03, 1.04}, 0.97, false, true, true},
      {"one run on the floor", {0.97, 1.02, 0.99, 1.05, 1.01}, 0.97, false, true, false},
      {"a bound from above, all under", {1.01, 0.98, 1.02, 0.90, 0.95}, 1.03, true, true, false},
      {"a bound from above, all over", {1.10, 1.08, 1.04, 1.20, 1.05}, 1.03, true, true, false},
      {"a bound from above, across", {1.10, 0.98, 1.02, 0.90, 0.95}, 1.03, true, true, true},
      {"a bound from above, first median over", {1.10, 0.98, 1.04, 1.05, 0.95}, 1.03, true, false,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerdictIsOpen(c.ratios, c.floor, c.atMost, c.repeated), c.open) << c.what;
  }
}

// How often a driver misses a floor of 0.97 with a relay whose true ratio is `truth` and whose
// runs scatter around it with the standard deviation `spread`: first runs of five, then repeats of
// five while the verdict is open, judged on the repeats.
double MissRate(double truth, double spread, bool atMost) {
  constexpr int kTrials = 2000;
  constexpr int kRuns = 5;
  const double floor = atMost ? 1.03 : 0.97;
  std::mt19937 random(12345);
  std::normal_distribution<double> noise(truth, spread);
  int missed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::vector<double> ratios;
    const auto measure = [&] {
      for (int run = 0; run < kRuns; ++run) {
        ratios.push_back(noise(random));
      }
    };
    measure();
    std::size_t from = 0;
    for (int repeat = 0; repeat < kMostRepeatsOfAMiss &&
                         VerdictIsOpen(From(ratios, from), floor, atMost, repeat != 0);
         ++repeat) {
      if (repeat == 0) {
        from = ratios.size();
      }
      measure();
    }
    missed += MeetsFloor(Median(From(ratios, from)), floor, atMost) ? 0 : 1;
  }
  return static_cast<double>(missed) / kTrials;
}

// A relay level with nginx on runs that scatter by 8% misses rarely; one slower by a real margin
// misses almost always, for a floor and for a bound from above alike.
TEST(FloorJudgeTest, ALevelRelayPassesAndASlowerOneMisses) {
  EXPECT_LT(MissRate(1.0, 0.08, false), 0.03);
  EXPECT_GT(MissRate(0.92, 0.04, false), 0.95);
  EXPECT_LT(MissRate(1.0, 0.08, true), 0.03);
  EXPECT_GT(MissRate(1.08, 0.04, true), 0.95);
}

}  // namespace

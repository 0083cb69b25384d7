#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/FloorJudge.h"

namespace {

// The depth of the median's interval against the order statistics' table for a coverage of at
// least nine in ten.
TEST(FloorJudgeTest, TheMediansIntervalHoldsItNineTimesInTen) {
  struct Case {
    std::size_t runs;
    std::size_t depth;
  };
  const Case cases[] = {{0, 0}, {3, 0},  {4, 0},  {5, 1},  {6, 1},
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
      {"a bound from above, first median over",
       {1.10, 0.98, 1.04, 1.05, 0.95},
       1.03,
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerdictIsOpen(c.ratios, c.floor, c.atMost, c.repeated), c.open) << c.what;
  }
}

// A driver's time on a clock of the test's own, which each fake measurement moves on.
struct FakeDriverClock {
  double spent = 0;
  RepeatBudget Budget(double budgetSeconds) {
    return RepeatBudget([this] { return spent; }, budgetSeconds);
  }
};

// How often a driver misses a floor of 0.97 (a bound of 1.03 from above) with a relay whose true
// ratio is `truth` and whose runs scatter around it with the standard deviation `spread`: five
// runs a measurement, through the drivers' own procedure.
double MissRate(double truth, double spread, bool atMost) {
  constexpr int kTrials = 2000;
  constexpr int kRuns = 5;
  std::mt19937 random(12345);
  std::normal_distribution<double> noise(truth, spread);
  FakeDriverClock clock;
  const RepeatBudget budget = clock.Budget(1e12);
  int missed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    FloorCase c;
    c.rows.emplace_back("ratio", 2, atMost ? 1.03 : 0.97, atMost);
    MeasureUntilJudged(
        c,
        [&](FloorCase& measured) {
          for (int run = 0; run < kRuns; ++run) {
            measured.rows[0].Add(noise(random), 1.0);
          }
          clock.spent += 1;
        },
        budget);
    missed += c.IsMet() ? 0 : 1;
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

// A fake measurement of two sides: the relay's runs take their ratios from `script` in turn (one
// list a measurement, the last one again once the script runs out), the other side's are all
// 100; each measurement takes `seconds` on the driver's clock and is logged by the case's name.
struct ScriptedCase : FloorCase {
  std::string name;
  std::vector<std::vector<double>> script;
  std::size_t measured = 0;
};

auto ScriptedMeasure(FakeDriverClock& clock, double seconds, std::vector<std::string>& log) {
  return [&clock, seconds, &log](ScriptedCase& c) {
    const std::vector<double>& ratios = c.script[std::min(c.measured, c.script.size() - 1)];
    for (FloorRow& row : c.rows) {
      for (const double ratio : ratios) {
        row.Add(100 * ratio, 100);
      }
    }
    ++c.measured;
    clock.spent += seconds;
    log.push_back(c.name);
  };
}

ScriptedCase Scripted(std::string name, std::vector<std::vector<double>> script,
                      double floor = 0.97) {
  ScriptedCase c;
  c.name = std::move(name);
  c.script = std::move(script);
  c.rows.emplace_back(c.name, 2, floor);
  return c;
}

// First runs picked for missing weigh nothing once the case is repeated: the verdict and the
// medians shown are the repeats' alone.
TEST(FloorJudgeTest, AMissedCaseIsJudgedOnItsRepeatsAlone) {
  const std::vector<double> low{0.90, 0.91, 0.89, 0.92, 0.90};
  const std::vector<double> level{0.99, 1.01, 1.00, 1.02, 0.98};
  struct Case {
    const char* what;
    std::vector<std::vector<double>> script;
    bool met;
    int repeats;
    double shown;  // the relay's median shown
  };
  const Case cases[] = {
      {"first runs low, repeats level", {low, level}, true, 1, 100},
      {"first runs level", {level}, true, 0, 100},
      {"first runs low, repeats low", {low, low}, false, 1, 90},
      {"first runs low, repeats across, then level",
       {low, {0.95, 0.99, 0.96, 1.00, 0.98}, level},
       true,
       3,
       99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriverClock clock;
    std::vector<std::string> log;
    ScriptedCase scripted = Scripted("case", c.script);
    MeasureUntilJudged(scripted, ScriptedMeasure(clock, 10, log), clock.Budget(280));
    EXPECT_EQ(scripted.IsMet(), c.met);
    EXPECT_EQ(scripted.repeats, c.repeats);
    EXPECT_NEAR(scripted.rows[0].MedianOf(1), c.shown, 1e-9);
    EXPECT_NEAR(scripted.rows[0].MedianOf(0), 100, 1e-9);
  }
}

// Open cases are measured again in rounds, each after the others, while a repeat as long as the
// case's first measurement fits in the budget; a met case is not measured again, and a row with a
// bound from above is judged as one from below is.
TEST(FloorJudgeTest, RepeatsComeInRoundsWithinTheBudget) {
  const std::vector<double> low{0.90, 0.91, 0.89, 0.92, 0.90};
  const std::vector<double> across{0.95, 0.99, 0.96, 1.00, 0.98};
  FakeDriverClock clock;
  std::vector<std::string> log;
  std::vector<ScriptedCase> cases{Scripted("a", {low, across}), Scripted("met", {{1.0}}),
                                  Scripted("b", {low, across}),
                                  Scripted("bound", {{1.10, 1.20, 1.15}}, 1.03)};
  cases[3].rows[0].atMost = true;
  MeasureUntilJudged(std::span(cases), ScriptedMeasure(clock, 50, log), clock.Budget(330));
  // 200 s for the first measurements, a and b at 250 and 300, bound left out at 300 + 50 > 330
  // in the first round; nothing else fits after.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "met", "b", "bound", "a", "b"}));
  EXPECT_EQ(cases[0].repeats, 1);
  EXPECT_EQ(cases[3].repeats, 0);
  EXPECT_FALSE(cases[3].IsMet());
  // Without a budget's bound, an open case ends after the most repeats.
  FakeDriverClock unbounded;
  std::vector<std::string> more;
  ScriptedCase open = Scripted("open", {low, across});
  MeasureUntilJudged(open, ScriptedMeasure(unbounded, 1, more), unbounded.Budget(1e9));
  EXPECT_EQ(open.repeats, kMostRepeatsOfAMiss);
}

// A failed measurement is never repeated and misses every row, whatever the runs say, whether it
// fails at first or in a repeat.
TEST(FloorJudgeTest, AFailedCaseIsNotRepeatedAndMisses) {
  for (const std::size_t failing : {0, 1}) {
    SCOPED_TRACE(failing);
    FakeDriverClock clock;
    std::vector<std::string> log;
    ScriptedCase c = Scripted("case", {{0.9, 0.9, 0.9}, {1.0, 1.0, 1.0}});
    c.rows.emplace_back("shown", 2, 0);
    const auto measure = ScriptedMeasure(clock, 1, log);
    MeasureUntilJudged(
        c,
        [&](ScriptedCase& scripted) {
          measure(scripted);
          if (scripted.measured == failing + 1) {
            scripted.failure = "requests failed";
          }
        },
        clock.Budget(280));
    EXPECT_EQ(log.size(), failing + 1);
    EXPECT_FALSE(c.IsMet(c.rows[0]));
    EXPECT_FALSE(c.IsMet(c.rows[1]));
  }
}

}  // namespace

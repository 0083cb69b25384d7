#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// How a floor that compares two figures is judged, so that a check fails on a slower relay and
// not on the machine's noise. Each run measures both figures, one after the other (the relay and
// nginx in an order that rotates from run to run; the relay and the ceiling it is held to), and
// the row's figure is the median over runs of the relay's figure divided by the other's of the
// same run. A row whose first runs meet the floor is met. One that misses is measured again,
// later, in repeats of as many runs, and judged on the runs of its repeats alone: the runs that
// missed were picked for missing and would weigh the verdict down. The repeats go on while their
// runs leave the verdict open, that is while the interval that holds the median of runs like
// these nine times in ten (from one run's ratio to another's, counted in from either end, whatever
// the shape of the noise) reaches both sides of the floor; at most kMostRepeatsOfAMiss times and
// while a repeat fits in the driver's budget (RepeatBudget). The verdict is then the side of the
// floor where the median of the repeats' runs lies. Every driver judges through MeasureUntilJudged
// below, which gives only the measuring to the driver. A relay slower by a real margin settles
// below the floor in a repeat or two; one level with the other, on a machine whose runs scatter by
// a tenth, is judged on as many runs as the budget gives rather than on five.
inline constexpr int kMostRepeatsOfAMiss = 6;

// The median of the values (of an even count, the mean of the middle two); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The values from index `from` on.
inline std::vector<double> From(const std::vector<double>& values, std::size_t from) {
  return std::vector<double>(
      values.begin() + static_cast<std::ptrdiff_t>(std::min(from, values.size())), values.end());
}

// ours[i] / theirs[i] (the same run's figures) from run `from` on.
inline std::vector<double> Ratios(const std::vector<double>& ours,
                                  const std::vector<double>& theirs, std::size_t from = 0) {
  std::vector<double> ratios;
  for (std::size_t i = from; i < ours.size() && i < theirs.size(); ++i) {
    ratios.push_back(ours[i] / std::max(theirs[i], 1e-9));
  }
  return ratios;
}

// The median over runs, from run `from` on, of ours[i] / theirs[i].
inline double MedianRatio(const std::vector<double>& ours, const std::vector<double>& theirs,
                          std::size_t from = 0) {
  return Median(Ratios(ours, theirs, from));
}

// Whether the ratio meets the floor: at least it, or at most it for a bound from above (a
// latency); a floor of 0 is none.
inline bool MeetsFloor(double ratio, double floor, bool atMost = false) {
  return floor == 0 || (atMost ? ratio <= floor : ratio >= floor);
}

// How far in from each end of `count` sorted runs the median's interval begins: the largest
// depth d (1 for the smallest and the largest run) such that the median of the runs' noise lies
// outside the d-th smallest to the d-th largest at most one time in ten, that is twice the chance
// of at most d - 1 heads in `count` fair tosses; 0 when even the smallest and the largest are too
// narrow (fewer than five runs).
inline std::size_t MedianIntervalDepth(std::size_t count) {
  double tail = 0;  // the chance of at most `depth` heads
  std::size_t depth = 0;
  double ways = 1;  // count choose depth
  const double each = std::pow(0.5, static_cast<double>(count));
  while (depth < count / 2) {
    tail += ways * each;
    if (2 * tail > 0.1) {
      break;
    }
    ++depth;
    ways = ways * static_cast<double>(count - depth + 1) / static_cast<double>(depth);
  }
  return depth;
}

// Whether the runs' ratios leave the verdict on the floor open: a floor missed by the first runs
// (`repeated` false), or repeats' runs whose median's interval reaches both sides of the floor.
inline bool VerdictIsOpen(std::vector<double> ratios, double floor, bool atMost, bool repeated) {
  if (floor == 0) {
    return false;
  }
  if (!repeated) {
    return !MeetsFloor(Median(ratios), floor, atMost);
  }
  const std::size_t depth = MedianIntervalDepth(ratios.size());
  if (depth == 0) {
    return true;
  }
  std::sort(ratios.begin(), ratios.end());
  const double low = ratios[depth - 1];
  const double high = ratios[ratios.size() - depth];
  const bool allMeet = MeetsFloor(atMost ? high : low, floor, atMost);
  const bool allMiss = !MeetsFloor(atMost ? low : high, floor, atMost);
  return !allMeet && !allMiss;
}

// One figure of a case, judged against its floor: each run's figure for every side measured, the
// side judged last and the one it is held to first (nginx, a ceiling; sides between, another build
// of the relay, are only shown). Once the case is repeated, its rows are judged on the repeats'
// runs alone (StartRepeats).
struct FloorRow {
  std::string name;
  std::vector<std::vector<double>> runs;  // by side, then run
  double floor = 0;                       // 0: shown without one
  bool atMost = false;                    // a bound from above (a latency, a core time)
  // The first run judged, and whether the runs judged are a repeat's.
  std::size_t judgedFrom = 0;
  bool repeated = false;

  FloorRow(std::string rowName, std::size_t sides, double rowFloor, bool rowAtMost = false)
      : name(std::move(rowName)), runs(sides), floor(rowFloor), atMost(rowAtMost) {}

  // Adds a run of a row of two sides.
  void Add(double ours, double theirs) {
    runs.back().push_back(ours);
    runs.front().push_back(theirs);
  }
  // From now on only the runs still to come are judged.
  void StartRepeats() {
    judgedFrom = runs.back().size();
    repeated = true;
  }
  // The runs judged: the judged side's figure over the other's, run by run.
  std::vector<double> JudgedRatios() const { return Ratios(runs.back(), runs.front(), judgedFrom); }
  double Ratio() const { return Median(JudgedRatios()); }
  // The median of a side's runs judged.
  double MedianOf(std::size_t side) const { return Median(From(runs[side], judgedFrom)); }
  bool MeetsItsFloor() const { return MeetsFloor(Ratio(), floor, atMost); }
  bool IsOpen() const { return VerdictIsOpen(JudgedRatios(), floor, atMost, repeated); }
};

// What a driver measures in one go and judges: one measurement adds runs to each of its rows (the
// figures of the same runs), or fails. A failed case is never measured again, and none of its rows
// is met, whatever its runs say.
struct FloorCase {
  std::vector<FloorRow> rows;
  std::string failure;  // empty while no measurement failed
  int repeats = 0;
  double seconds = 0;  // what its first measurement took

  bool IsOpen() const {
    return failure.empty() &&
           std::any_of(rows.begin(), rows.end(), [](const FloorRow& row) { return row.IsOpen(); });
  }
  bool IsMet(const FloorRow& row) const { return failure.empty() && row.MeetsItsFloor(); }
  bool IsMet() const {
    return std::all_of(rows.begin(), rows.end(), [&](const FloorRow& row) { return IsMet(row); });
  }
};

// The seconds a driver has spent (on a clock of the caller's) against what it may spend before a
// repeat no longer starts.
class RepeatBudget {
 public:
  RepeatBudget(std::function<double()> spentSeconds, double budgetSeconds)
      : spentSeconds_(std::move(spentSeconds)), budgetSeconds_(budgetSeconds) {}
  double Spent() const { return spentSeconds_(); }
  // Whether a repeat of `seconds` ends within the budget.
  bool Fits(double seconds) const { return Spent() + seconds <= budgetSeconds_; }

 private:
  std::function<double()> spentSeconds_;
  double budgetSeconds_;
};

// The one procedure of every driver: measures each case once (`measure(c)` adds runs to each of
// c's rows, or sets its failure), then, in up to kMostRepeatsOfAMiss rounds, measures again each
// case whose runs leave a row's verdict open, as long as a repeat as long as its first measurement
// fits in the budget; a case's first repeat starts its rows' judged runs. Rounds, rather than a
// case's repeats one after the other, so that a case is measured again later, under what the
// machine does then. `Case` is FloorCase or derives from it.
template <class Case, class Measure>
void MeasureUntilJudged(std::span<Case> cases, Measure&& measure, const RepeatBudget& budget) {
  for (Case& c : cases) {
    const double start = budget.Spent();
    measure(c);
    static_cast<FloorCase&>(c).seconds = budget.Spent() - start;
  }
  for (int round = 0; round < kMostRepeatsOfAMiss; ++round) {
    for (Case& c : cases) {
      FloorCase& judged = c;
      if (!judged.IsOpen() || !budget.Fits(judged.seconds)) {
        continue;
      }
      if (judged.repeats == 0) {
        for (FloorRow& row : judged.rows) {
          row.StartRepeats();
        }
      }
      measure(c);
      ++judged.repeats;
    }
  }
}

// The same for a single case.
template <class Case, class Measure>
void MeasureUntilJudged(Case& c, Measure&& measure, const RepeatBudget& budget) {
  MeasureUntilJudged(std::span<Case>(&c, 1), std::forward<Measure>(measure), budget);
}

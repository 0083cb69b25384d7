#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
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
// while a repeat fits in the driver's budget (LoadDriver.h). The verdict is then the side of the
// floor where the median of the repeats' runs lies. A relay slower by a real margin settles below
// the floor in a repeat or two; one level with the other, on a machine whose runs scatter by a
// tenth, is judged on as many runs as the budget gives rather than on five.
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

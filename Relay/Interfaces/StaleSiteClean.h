#pragma once
#include <cstdint>

// The site clean's work: the gather state (GatherState) forgets the sites that have not gathered
// for a number of days, and logs each it removes.
// Ownership: borrowed; the owner outlives the scheduler's threads. Threads: the scheduler's.
class StaleSiteClean {
 public:
  virtual ~StaleSiteClean() = default;
  virtual void CleanStaleSites(std::uint32_t days) = 0;
};

/*
 * Tests one network's refused units against half the capacity first, then, only under pressure,
 * against the largest such holding.
 */
#include "Relay/ReportUpload/Buffer/RefusedPosterRule.h"

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

RefusedPosterRule::Cause RefusedPosterRule::Judge(std::uint64_t refused, std::uint64_t most,
                                                  std::uint64_t used, std::uint64_t asked,
                                                  std::uint64_t capacity, bool pressed) noexcept {
  if (refused >= capacity / 2) {
    return Cause::kAtTheBound;
  }
  const std::uint64_t reserve = HoldLedger::Reserve(capacity);
  const std::uint64_t open = capacity > reserve ? capacity - reserve : 0;
  // Testing used > open first keeps open - used from wrapping; with 87,500 open and 1,000 used,
  // asking 86,500 stays below the reserve and 86,501 reaches it.
  const bool reserveReached = used > open || asked > open - used;
  // Among the most: at least half of what the network holding most holds.
  if ((pressed || reserveReached) && refused != 0 && refused >= most - most / 2) {
    // The half is rounded up: when the most is 5, holding 3 is refused and holding 2 is not.
    return Cause::kAtTheReserve;
  }
  return Cause::kNone;
}

#include "Relay/ReportUpload/Buffer/RefusedPosterRule.h"

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

RefusedPosterRule::Cause RefusedPosterRule::Judge(std::uint64_t refused, std::uint64_t used,
                                                  std::uint64_t asked,
                                                  std::uint64_t capacity) noexcept {
  if (refused >= capacity / 2) {
    return Cause::kAtTheBound;
  }
  const std::uint64_t reserve = HoldLedger::Reserve(capacity);
  const std::uint64_t open = capacity > reserve ? capacity - reserve : 0;
  if (used > open || asked > open - used) {
    return Cause::kAtTheReserve;
  }
  return Cause::kNone;
}

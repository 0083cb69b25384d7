#include <gtest/gtest.h>

#include "Relay/ReportUpload/Buffer/RefusedPosterRule.h"

namespace {

// By how much a network holds of what the parent refuses, not whether: at half the bound it is
// refused; while the store is pressed (a request into its last eighth, or pressed as the store
// says), a network holding at least half of the most one holds is refused, one holding less let in.
TEST(RefusedPosterRuleTest, TheNetworksHoldingMostAreRefusedFirst) {
  using Cause = RefusedPosterRule::Cause;
  struct Case {
    const char* name;
    std::uint64_t refused;
    std::uint64_t most;
    std::uint64_t used;
    std::uint64_t asked;
    bool pressed;
    Cause cause;
  };
  // A store of 800 units: its last eighth the last 100.
  const Case cases[] = {
      {"HalfTheBound", 400, 400, 0, 1, false, Cause::kAtTheBound},
      {"BelowTheLastEighth", 300, 300, 600, 10, false, Cause::kNone},
      {"IntoTheLastEighthHoldingTheMost", 300, 300, 690, 20, false, Cause::kAtTheReserve},
      {"IntoTheLastEighthHoldingHalfTheMost", 150, 300, 690, 20, false, Cause::kAtTheReserve},
      {"IntoTheLastEighthHoldingLess", 149, 300, 690, 20, false, Cause::kNone},
      {"IntoTheLastEighthHoldingOneOfMany", 1, 300, 790, 1, false, Cause::kNone},
      {"PressedHoldingTheMost", 300, 300, 0, 1, true, Cause::kAtTheReserve},
      {"PressedHoldingLittle", 10, 300, 0, 1, true, Cause::kNone},
      {"HoldingNone", 0, 300, 790, 1, true, Cause::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusedPosterRule::Judge(c.refused, c.most, c.used, c.asked, 800, c.pressed),
              c.cause);
  }
}

}  // namespace

/*
 * Runs the simulation once per test case: every named scenario under seed 1, then a range of seeds
 * with an empty scenario, so each draws its own mix. A broken run fails its case with the run's
 * description, which gives the seed and scenario to replay.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/ReportUpload/Forwarding/tests/RoadSimulation.h"

namespace {

// Each named scenario, a fault the roads once had, holds every invariant.
class NamedRoadScenario : public testing::TestWithParam<std::string> {};

TEST_P(NamedRoadScenario, HoldsEveryInvariant) {
  const RoadSimulationResult result = RunRoadSimulation({1, GetParam(), false});
  EXPECT_TRUE(result.passed) << Described(result);
}

INSTANTIATE_TEST_SUITE_P(RoadSimulationTest, NamedRoadScenario,
                         testing::ValuesIn(RoadScenarioNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // Test names may hold no dash, so "a-b" becomes "a_b"; two scenarios
                           // differing only there would clash.
                           std::string name;
                           for (const char c : info.param) {
                             name += c == '-' ? '_' : c;
                           }
                           return name;
                         });

// A fixed set of the seeds' own mixes.
class SeededRoadMix : public testing::TestWithParam<std::uint64_t> {};

TEST_P(SeededRoadMix, HoldsEveryInvariant) {
  const RoadSimulationResult result = RunRoadSimulation({GetParam(), "", false});
  EXPECT_TRUE(result.passed) << Described(result);
}

// The end is exclusive: seeds 1 to 24.
INSTANTIATE_TEST_SUITE_P(RoadSimulationTest, SeededRoadMix, testing::Range<std::uint64_t>(1, 25));

}  // namespace

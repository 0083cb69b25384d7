// Every road of the relay towards its parent, with the parent at a port where nothing listens: the
// first failed exchange says one line on "critical" naming the parent's URL and the transfer's own
// words, the next failure says nothing more, and once the parent answered again the next failure
// is said again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/ParentRoads.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kSaid[] = "Exchange with the parent relay at ";

// The lines of `said` that name a failed exchange with the parent, from those words on.
std::vector<std::string> FailureLines(const std::string& said) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < said.size()) {
    const std::size_t end = std::min(said.find('\n', start), said.size());
    const std::string line = said.substr(start, end - start);
    if (const std::size_t at = line.find(kSaid); at != std::string::npos) {
      lines.push_back(line.substr(at));
    }
    start = end + 1;
  }
  return lines;
}

class UnreachableParentTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  World world_;
};

TEST_P(UnreachableParentTest, AFailedExchangeIsSaidOnceUntilTheParentAnswersAgain) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  // Nothing listens at the parent's port from here on: every connection is refused.
  world_.parent.Stop();
  const auto said = AllOf(StartsWith(kSaid + world_.parent.URL("/")),
                          HasSubstr("Couldn't connect to server"));

  const Outcome refused = road->Exchange();
  EXPECT_FALSE(refused.succeeded);
  EXPECT_THAT(FailureLines(refused.said), ElementsAre(said)) << refused.said;
  const Outcome again = road->Exchange();
  EXPECT_FALSE(again.succeeded);
  EXPECT_THAT(FailureLines(again.said), IsEmpty()) << again.said;

  {
    FakeParentServer revived(world_.parent.Address(), world_.parent.Port());
    revived.SetDefaultReply(road->Honest());
    const Outcome answered = road->Exchange();
    EXPECT_TRUE(answered.succeeded) << answered.said;
    EXPECT_THAT(FailureLines(answered.said), IsEmpty()) << answered.said;
  }
  const Outcome refusedAgain = road->Exchange();
  EXPECT_FALSE(refusedAgain.succeeded);
  EXPECT_THAT(FailureLines(refusedAgain.said), ElementsAre(said)) << refusedAgain.said;
}

INSTANTIATE_TEST_SUITE_P(Roads, UnreachableParentTest, ::testing::ValuesIn(RoadsUpTheTree()),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

// Every road of the relay towards its parent, with the parent at a port where nothing listens: the
// first failed exchange says one line on "critical" naming the parent's URL and the transfer's own
// words, the next failure says nothing more, and once the parent answered again the next failure
// is said again. A crowd of registrations says it once too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/integration/ParentRoads.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class UnreachableParentTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  World world_;
};

TEST_P(UnreachableParentTest, AFailedExchangeIsSaidOnceUntilTheParentAnswersAgain) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  // Nothing listens at the parent's port from here on: every connection is refused.
  world_.parent.Stop();
  const std::string start = road->FailureLineStart(world_.parent.URL("/"));
  const auto said = AllOf(StartsWith(start), HasSubstr("Couldn't connect to server"));

  const Outcome refused = road->Exchange();
  EXPECT_FALSE(refused.succeeded);
  EXPECT_THAT(FailureLines(refused.said, start), ElementsAre(said)) << refused.said;
  const Outcome again = road->Exchange();
  EXPECT_FALSE(again.succeeded);
  EXPECT_THAT(FailureLines(again.said, start), IsEmpty()) << again.said;

  {
    FakeParentServer revived(world_.parent.Address(), world_.parent.Port());
    revived.SetDefaultReply(road->Honest());
    const Outcome answered = road->Exchange();
    EXPECT_TRUE(answered.succeeded) << answered.said;
    EXPECT_THAT(FailureLines(answered.said, start), IsEmpty()) << answered.said;
  }
  const Outcome refusedAgain = road->Exchange();
  EXPECT_FALSE(refusedAgain.succeeded);
  EXPECT_THAT(FailureLines(refusedAgain.said, start), ElementsAre(said)) << refusedAgain.said;
}

// A crowd of clients registering through the relay while its registration parent cannot be
// reached: each is answered 503 and may try again, and "critical" says the failed exchange in one
// line, not a line for each registration as well.
TEST(UnreachableRegistrationParentTest, ACrowdOfRegistrationsSaysTheParentOnce) {
  World world;
  // As in the service's run, the plug-ins' boundary lines reach the log.
  const ScopedOverride<FoundationLog::Functions> routed(&FoundationLog::Install,
                                                        FoundationLogThroughLogManager());
  RegistrationRoad road(world);
  world.parent.Stop();
  const std::size_t before = world.log.Messages(kCriticalChannel).size();
  for (int client = 0; client < 8; ++client) {
    EXPECT_FALSE(road.Exchange().succeeded);
  }
  const std::vector<std::string> critical = world.log.Messages(kCriticalChannel);
  EXPECT_THAT(std::vector<std::string>(critical.begin() + static_cast<std::ptrdiff_t>(before),
                                       critical.end()),
              ElementsAre(AllOf(HasSubstr(road.FailureLineStart(world.parent.URL("/"))),
                                HasSubstr("Couldn't connect to server"))));
}

INSTANTIATE_TEST_SUITE_P(Roads, UnreachableParentTest, ::testing::ValuesIn(RoadsUpTheTree()),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

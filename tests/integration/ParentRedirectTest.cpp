// Every road of the relay towards its parent, with a parent that redirects: a redirect within the
// parent's origin is followed, whatever its code, with the request's method and body, and the road
// has what it asked for; one to another host's port (a plain 308 whose field is spelt
// "location:") reaches nothing there, fails the exchange, and is said with the location and the
// setting that names the parent; a parent that redirects without end is followed five times an
// exchange and said once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/ParentRoads.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ParentRedirectTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  World world_;
};

TEST_P(ParentRedirectTest, ARoadFollowsItsParentOnlyWithinTheParentsOrigin) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  const FakeReply honest = road->Honest();
  constexpr char kMoved[] = "/moved";

  // Within the origin: every request is sent on to the same path under "/moved", answered there,
  // the same request as the one redirected.
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    world_.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::string path = PathOf(request);
      if (path.starts_with(kMoved)) {
        return honest;
      }
      return FakeReply::Redirect(code, kMoved + path);
    });
    const std::size_t before = world_.parent.Requests().size();
    const Outcome followed = road->Exchange();
    EXPECT_TRUE(followed.succeeded) << followed.said;
    const std::vector<FakeRequest> requests = world_.parent.Requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_THAT(PathOf(requests.back()), StartsWith(kMoved));
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
      if (PathOf(requests[i]).starts_with(kMoved)) {
        EXPECT_EQ(PathOf(requests[i]), kMoved + PathOf(requests[i - 1]));
        EXPECT_EQ(MethodOf(requests[i]), MethodOf(requests[i - 1]));
        EXPECT_EQ(requests[i].body, requests[i - 1].body);
      }
    }
  }

  // To a third host's port, which would take anything as the parent would.
  FakeParentServer third;
  third.SetDefaultReply(honest);
  const std::string elsewhere = third.URL("/cgi-bin/bfenterprise/PostResults.exe");
  world_.parent.SetResponder([&](const FakeRequest&) -> std::optional<FakeReply> {
    return FakeReply::Answer(308, "Permanent Redirect", "", {"location: " + elsewhere});
  });
  const Outcome refused = road->Exchange();
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(third.Requests().size(), 0u);
  EXPECT_THAT(refused.said, AllOf(HasSubstr("the redirect to " + elsewhere + " leaves the origin " +
                                            world_.parent.URL("") + " and was not followed"),
                                  HasSubstr("(setting _")))
      << refused.said;
}

// A parent that sends every request back to itself: each request of the road is followed five
// times, then the exchange fails; the first failure is said in one line, the next in none.
TEST_P(ParentRedirectTest, ARedirectLoopIsFollowedFiveTimesAnExchangeAndSaidOnce) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  world_.parent.SetDefaultReply(FakeReply::Redirect(302, "/loop"));
  const std::string start = road->FailureLineStart(world_.parent.URL("/"));
  const auto said = AllOf(StartsWith(start), HasSubstr("HTTP Error 47: "));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t sent = world_.parent.Requests().size();
    const std::size_t asked = world_.requester.Asked().size();
    const Outcome looped = road->Exchange();
    EXPECT_FALSE(looped.succeeded);
    const std::size_t exchanges = world_.requester.Asked().size() - asked;
    EXPECT_GE(exchanges, 1u);
    EXPECT_EQ(world_.parent.Requests().size() - sent, 6 * exchanges);
    if (round == 0) {
      EXPECT_THAT(FailureLines(looped.said, start), ElementsAre(said)) << looped.said;
    } else {
      EXPECT_THAT(FailureLines(looped.said, start), IsEmpty()) << looped.said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ParentRedirectTest, ::testing::ValuesIn(RoadsUpTheTree()),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

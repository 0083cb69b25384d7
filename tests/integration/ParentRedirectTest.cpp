// Every road of the relay towards its parent, with a parent that redirects: a redirect within the
// parent's origin is followed and the road has what it asked for; one to another host's port (a
// plain 308 whose field is spelt "location:") reaches nothing there, fails the exchange, and is
// said with the location and the setting that names the parent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/ParentRoads.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// The path of a request line ("POST /x?y HTTP/1.1" gives "/x?y").
std::string PathOf(const FakeRequest& request) {
  const std::string line = request.RequestLine();
  const std::size_t start = line.find(' ') + 1;
  return line.substr(start, line.rfind(' ') - start);
}

class ParentRedirectTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  World world_;
};

TEST_P(ParentRedirectTest, ARoadFollowsItsParentOnlyWithinTheParentsOrigin) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  const FakeReply honest = road->Honest();
  constexpr char kMoved[] = "/moved";

  // Within the origin: every request is sent on to the same path under "/moved", answered there.
  world_.parent.SetResponder([&](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::string path = PathOf(request);
    if (path.starts_with(kMoved)) {
      return honest;
    }
    return FakeReply::Redirect(307, kMoved + path);
  });
  const Outcome followed = road->Exchange();
  EXPECT_TRUE(followed.succeeded) << followed.said;
  ASSERT_FALSE(world_.parent.Requests().empty());
  EXPECT_THAT(PathOf(world_.parent.Requests().back()), ::testing::StartsWith(kMoved));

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

INSTANTIATE_TEST_SUITE_P(Roads, ParentRedirectTest, ::testing::ValuesIn(RoadsUpTheTree()),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"

#include <map>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kSite = "http://h/x/ext?a=b&c";

// The questions go to the fake parent (server) as "Server1"; the gather state's own parent
// question is the fixture's `parent`.
struct ParentSiteVersionTest : GatherStateFixture {
  FakeParentServer server;
  HTTPRequester requester;

  void SetUp() override {
    GatherStateFixture::SetUp();
    ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                         UText<UTF8>(server.URL(""))));
  }
  std::string LastPath() {
    const std::string line = server.Requests().back().RequestLine();
    return line.substr(4, line.find('?') - 4);
  }
  std::map<std::string, std::string> LastQuery() {
    const std::string line = server.Requests().back().RequestLine();
    const std::size_t mark = line.find('?');
    std::map<std::string, std::string> pairs;
    for (const URLQueryPair& pair :
         ParseURLQuery(UText<UTF8>(line.substr(mark + 1, line.rfind(' ') - mark - 1)))) {
      pairs[pair.first.Text().StdString()] = pair.second.Text().StdString();
    }
    return pairs;
  }
};

TEST_F(ParentSiteVersionTest, TheParentsVersionIsItsHeader) {
  server.Enqueue(FakeReply::Answer(200, "OK", "", {"x-vyd-siteversion: 42"}));
  EXPECT_EQ(GetExpectedVersionOfParent(kSite, false, requester), 42u);
  EXPECT_EQ(LastPath(), "/cgi-bin/qzenterprise/vydgathermirror.exe/-siteversion");
  EXPECT_EQ(LastQuery(), (std::map<std::string, std::string>{{"url", kSite}, {"useCRC", "0"}}));

  // Any status: the header decides.
  server.Enqueue(FakeReply::Answer(404, "Not Found", "", {"X-VYD-SiteVersion: 7"}));
  EXPECT_EQ(GetExpectedVersionOfParent(kSite, true, requester), 7u);
  EXPECT_EQ(LastQuery().at("useCRC"), "1");
}

TEST_F(ParentSiteVersionTest, AnUnusableAnswerIsLoggedOnceAndRaised) {
  const struct {
    std::vector<std::string> fields;
    const char* logged;
  } cases[] = {
      {{"x-vyd-siteversion: 12a"}, "GetExpectedVersionOfParent Error: "},
      {{"x-vyd-siteversion: 4294967296"}, "GetExpectedVersionOfParent Error: "},
      {{}, "Parent response did not contain a site version"},
      {{"x-vyd-siteversion:"}, "Parent response did not contain a site version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ClearLog();
    server.Enqueue(FakeReply::Answer(200, "OK", "", c.fields));
    EXPECT_THROW(GetExpectedVersionOfParent(kSite, false, requester),
                 UnableToGetVersionFromParent);
    const std::vector<std::string> lines = Lines("", "critical");
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], StartsWith("GetExpectedVersionOfParent Error: "));
    EXPECT_THAT(lines[0], HasSubstr(c.logged));
  }
}

TEST_F(ParentSiteVersionTest, TheRootsVersionFallsBackToTheGatherState) {
  server.Enqueue(FakeReply::Answer(200, "OK", "", {"x-vyd-rootserver-siteversion: 9"}));
  EXPECT_EQ(GetCurrentVersionFromRoot(kSite, true, *state, requester), 9u);
  EXPECT_EQ(LastPath(), "/cgi-bin/qzenterprise/vydgathermirror.exe/-rootversion");
  EXPECT_EQ(LastQuery().at("useCRC"), "1");

  // An unmapped site has no version to fall back on.
  server.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
  EXPECT_THROW(GetCurrentVersionFromRoot(kSite, true, *state, requester), NoSiteIDMatchesURL);

  state->QueueSiteGatherRequest(kSite, ExpectedSiteVersion::Absent(), 0, false);
  parent = [](const std::string&, bool useCRC) -> std::uint32_t { return useCRC ? 88 : 5; };
  ClearLog();
  server.Enqueue(FakeReply::Answer(200, "OK", "", {"x-vyd-rootserver-siteversion: x"}));
  EXPECT_EQ(GetCurrentVersionFromRoot(kSite, true, *state, requester), 88u);
  EXPECT_THAT(Lines("", "critical"), ElementsAre(StartsWith("GetCurrentVersionFromRoot Error: ")));
  server.Stop();
  EXPECT_EQ(GetCurrentVersionFromRoot(kSite, false, *state, requester), 5u);
}

}  // namespace

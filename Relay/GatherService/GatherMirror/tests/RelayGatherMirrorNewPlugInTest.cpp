#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Relay/GatherService/GatherMirror/RelayGatherMirrorNewPlugIn.h"
#include "Relay/GatherService/GatherMirror/tests/PlugInRequests.h"
#include "tests/fakes/HTTP/OtherProgramPeers.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPath[] = "cgi-bin/qzenterprise/VYDGatherMirrorNew.exe";

// The operator plug-in over the fixture's gather state and map; `admitted` is the operator check's
// answer.
struct RelayGatherMirrorNewPlugInTest : GatherStateFixture, PlugInRequests {
  // The test's clients play programs of the relay's machine, not the relay itself.
  OtherProgramPeers ownPeers;
  bool admitted = false;
  bool checkFails = false;
  FakeRelayComponents operators;
  std::unique_ptr<RelayGatherMirrorNewPlugIn> plugIn;

  void SetUp() override {
    GatherStateFixture::SetUp();
    operators.isOperatorRequest = [this](const HTTPRequestParameters&) {
      if (checkFails) {
        throw std::runtime_error("the operator sessions cannot be read");
      }
      return admitted;
    };
    plugIn = std::make_unique<RelayGatherMirrorNewPlugIn>(*map, *state, operators, ownPeers);
  }
  ClientAnswer Ask(const std::string& path, const char* from = "127.0.0.1") {
    return Send(*plugIn, "GET", path, "", from);
  }
};

// From 127.0.0.1: "-GATHERALL" (any case) queues every mapped site; -gatherversion queues a
// present version, a CRC one with useCRC; a missing parameter is a code-7 page.
TEST_F(RelayGatherMirrorNewPlugInTest, GatherCommandsQueueFromLoopback) {
  map->GetOrCreateSiteID("http://h/x/one");
  map->GetOrCreateSiteID("http://h/x/<b>two");
  const ClientAnswer all = Ask(std::string(kPath) + "/-GATHERALL");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("x-vyd-gather-mirror-status"), "1,0");
  EXPECT_THAT(all.body, HasSubstr("Starting gather of site \"http://h/x/one\" (site id: "));
  // The URLs are the requesters' texts: escaped.
  EXPECT_THAT(all.body, HasSubstr("http://h/x/&lt;b&gt;two"));
  EXPECT_THAT(all.body, HasSubstr("Triggering a gather of the latest version"));
  EXPECT_EQ(state->QueuedRequestsForTest(), 2u);
  while (state->TakeNextGatherRequest() != nullptr) {
  }

  const ClientAnswer version =
      Ask(std::string(kPath) + "/-gatherversion?url=http://h/x/one&version=0&useCRC=1");
  EXPECT_EQ(version.Header("x-vyd-gather-mirror-status"), "1,0");
  const std::unique_ptr<GatherRequest> queued = state->TakeNextGatherRequest();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->Expected, ExpectedSiteVersion::CRC(0));

  for (const char* command :
       {"VYDGatherMirrorNew/-gatherlatest", "VYDGatherMirrorNew/-gatherlatest?url="}) {
    SCOPED_TRACE(command);
    const ClientAnswer noURL = Ask(command);
    EXPECT_EQ(noURL.status, 200);
    EXPECT_EQ(noURL.Header("x-vyd-gather-mirror-status"), "7,0");
    // The fixed text keeps its quotes.
    EXPECT_THAT(noURL.body, HasSubstr("\r\nMust provide a \"url\" parameter.\r\n"));
  }
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);
}

// The requester's URL is escaped where a reply puts it, and only it: "&" and "<" of a site URL
// never reach the page as markup, the quotes around it stay.
TEST_F(RelayGatherMirrorNewPlugInTest, TheURLInAReplyIsEscaped) {
  const std::string url = "http://h/x/a%26b%3Cscript%3E";
  const ClientAnswer latest = Ask(std::string(kPath) + "/-gatherlatest?url=" + url);
  EXPECT_THAT(latest.body, HasSubstr("\r\nAsked parent for latest version of site "
                                     "\"http://h/x/a&amp;b&lt;script&gt;\".\r\n"));
  const ClientAnswer version =
      Ask(std::string(kPath) + "/-gatherversion?url=" + url + "&version=7");
  EXPECT_THAT(version.body, HasSubstr("\r\nRequested version 7 of site "
                                      "\"http://h/x/a&amp;b&lt;script&gt;\".\r\n"));
  EXPECT_THAT(latest.body + version.body, Not(HasSubstr("<script")));
}

// Another peer needs the operator check, and so does a request the relay made itself (127.0.0.1
// from a socket of its own process): refused with 403 and nothing queued, admitted when the
// check says so; the report stays open to all. A bad number, or a check that raises, is the plain
// 500 and queues nothing.
TEST_F(RelayGatherMirrorNewPlugInTest, OtherPeersNeedTheOperatorCheck) {
  map->GetOrCreateSiteID("http://h/x/one");
  for (const char* command : {"/-gatherall", "/-gatherlatest?url=http://h/x/one",
                              "/-gatherversion?url=http://h/x/one&version=3"}) {
    SCOPED_TRACE(command);
    const ClientAnswer refused = Ask(std::string(kPath) + command, "127.0.0.2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Operator access required.");
    ownPeers.useKernel = true;
    EXPECT_EQ(Ask(std::string(kPath) + command).status, 403);
    ownPeers.useKernel = false;
  }
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);
  EXPECT_EQ(Ask(kPath, "127.0.0.2").status, 200);

  admitted = true;
  EXPECT_EQ(Ask("VYDGatherMirrorNew/-gatherlatest?url=http://h/x/one", "127.0.0.2").status, 200);
  EXPECT_EQ(state->QueuedRequestsForTest(), 1u);

  const ClientAnswer bad = Ask(std::string(kPath) + "/-gatherversion?url=http://h/x/two&version=x");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Unhandled Exception");
  EXPECT_THAT(bad.head, Not(HasSubstr("x-vyd-gather-mirror-status")));

  checkFails = true;
  const ClientAnswer failed = Ask("VYDGatherMirrorNew/-gatherall", "127.0.0.2");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Unhandled Exception");
  EXPECT_EQ(state->QueuedRequestsForTest(), 1u);
}

}  // namespace

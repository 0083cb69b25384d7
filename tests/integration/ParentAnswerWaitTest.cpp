// Every road of the relay towards its parent whose exchange has a deadline of a minute or more,
// with a parent that takes the request at once and answers only after longer than the least
// rate's window and the inactivity time-out, within the deadline: the road has what it asked for
// from one request, and nothing is said. A road would otherwise post the same request again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/ParentRoads.h"

namespace {

// The roads whose exchange has a deadline of a minute or more. Left out: the connectivity test
// (30 s), the mailbox (its deadline follows its small answer bound), the gather and download
// transfers (no exchange deadline: the least rate alone bounds them) and the download request,
// whose parent answers at once from its state: one silent past the inactivity time-out is left
// there, whatever the deadline (RelayUpstreamDownloadRequester.h).
std::vector<RoadRow> RoadsWithAMinutesDeadline() {
  std::vector<RoadRow> roads;
  for (const RoadRow& row : RoadsUpTheTree()) {
    const std::string name = row.name;
    if (name != "ConnectivityTest" && name != "MailboxForwarding" && name != "GatherTransfer" &&
        name != "DownloadTransfer" && name != "DownloadRequestReply") {
      roads.push_back(row);
    }
  }
  return roads;
}

class ParentAnswerWaitTest : public ::testing::TestWithParam<RoadRow> {
 protected:
  World world_;
};

TEST_P(ParentAnswerWaitTest, AParentAnsweringWithinTheDeadlineIsAskedOnce) {
  const std::unique_ptr<Road> road = GetParam().make(world_);
  ASSERT_GE(road->Deadline(), 60'000'000) << "a road without a minute's deadline is in the list";
  // 4.5 s, past the 3 s of the window and of the inactivity time-out, before the 6 s of the least
  // deadline.
  constexpr std::chrono::milliseconds kLate{45'000 / kTimeDivisor};
  FakeReply late = road->Honest();
  late.delay = kLate;
  world_.parent.SetDefaultReply(late);
  const std::size_t asked = world_.requester.Asked().size();
  const Outcome answered = road->Exchange();
  EXPECT_TRUE(answered.succeeded) << answered.said;
  EXPECT_THAT(FailureLines(answered.said, road->FailureLineStart(world_.parent.URL("/"))),
              ::testing::IsEmpty())
      << answered.said;
  EXPECT_EQ(world_.parent.Requests().size(), world_.requester.Asked().size() - asked);
  EXPECT_GE(world_.parent.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ParentAnswerWaitTest, ::testing::ValuesIn(RoadsWithAMinutesDeadline()),
                         [](const ::testing::TestParamInfo<RoadRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

// The load driver's loads in their short form: every tunnel, byte and answer right, no figures.
#include "tests/fakes/Relay/EDRTunnelLoad.h"

#include <gtest/gtest.h>

namespace {

TEST(EDRTunnelLoadTest, ManyTunnelsOpenAndClose) {
  EDRTunnelRig rig;
  const EDRTunnelRate rate = RunTunnels(rig, 8, 0, 100);
  EXPECT_EQ(rate.opened, 100u);
  EXPECT_EQ(rate.failed, 0u);
  EXPECT_TRUE(rig.WaitForNoTunnel());
}

// 64 MiB through one tunnel and back, then 4 MiB on each of four at once, every byte checked.
TEST(EDRTunnelLoadTest, BytesCrossTunnelsIntact) {
  EDRTunnelRig rig;
  HandleHolder one = rig.OpenTunnel(0, rig.EchoTarget());
  ASSERT_FALSE(one.IsEmpty());
  EXPECT_GE(CopyThrough({one.Get()}, 64ull << 20), 0);
  std::vector<HandleHolder> four;
  std::vector<int> sockets;
  for (std::size_t i = 0; i < 4; ++i) {
    four.push_back(rig.OpenTunnel(i, rig.EchoTarget()));
    ASSERT_FALSE(four.back().IsEmpty());
    sockets.push_back(four.back().Get());
  }
  EXPECT_GE(CopyThrough(sockets, 4ull << 20), 0);
}

// Idle tunnels stay up, each costing the relay its two sockets (the client's and the endpoint's
// ends are the test's two more).
TEST(EDRTunnelLoadTest, IdleTunnelsAreHeld) {
  EDRTunnelRig rig;
  const EDRIdleCost cost = HoldIdleTunnels(rig, 100);
  EXPECT_EQ(cost.held, 100u);
  EXPECT_EQ(cost.descriptors, 400);
  EXPECT_EQ(rig.LiveTunnels(), 100u);
}

// Heads with a Host of 200,000 bytes neither hold up nor take the answers of other clients, and
// each gets the router's answer (no handler: 501).
TEST(EDRTunnelLoadTest, ALongHostFloodLeavesOtherRequestsAnswered) {
  EDRTunnelRig rig;
  const EDRFloodResult flood = LongHostFlood(rig, 100, 200'000, 50);
  EXPECT_EQ(flood.unanswered, 0u);
  EXPECT_EQ(flood.getLatencies.size(), 50u);
  for (const int status : flood.floodStatuses) {
    EXPECT_EQ(status, 501);
  }
}

}  // namespace

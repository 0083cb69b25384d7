#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;

// Two addresses of separate networks, as the ledger tells them apart.
const char kFlooder[] = "127.0.0.2";
const char kOther[] = "127.1.0.2";
constexpr std::uint64_t kBlock = DownloadHandOver::kBlockBytes;

// A request of one small target, which takes one block of the room.
T Target(std::uint32_t action) { return T::Indexed(action, 1, "http://h/f"); }

// Hands over one request of the address with one target; false when it was refused.
bool HandOverOne(DownloadHandOver& handOver, const char* client, std::uint32_t action) {
  DownloadHandOver::TargetHold hold(handOver, IPAddress(UText<UTF8>(client)));
  try {
    hold.Charge(Target(action));
  } catch (const DownloadTargetsRefused&) {
    return false;
  }
  hold.HandOver({Target(action)}, {});
  return true;
}

std::vector<std::uint32_t> Actions(const std::map<T, ClientAddressKey>& targets) {
  std::vector<std::uint32_t> actions;
  for (const auto& [target, requester] : targets) {
    actions.push_back(*target.ActionID());
  }
  return actions;
}

// In a room of eight blocks one address fills seven (the last eighth is kept from the network
// holding the most) and is refused beyond, said once for its network (another address of it too).
// Another network then gets the last block,
// and nothing waiting is ever taken back: past that point each is refused at the door, the other
// said once too. The round takes what waits, every request answered, and its holds come back.
TEST(DownloadHandOverTest, TheNetworkHoldingMostIsRefusedAndNothingWaitingIsTakenBack) {
  LogManagerRecording log({kCriticalChannel});
  DownloadHandOver handOver(8 * kBlock);
  std::uint32_t admitted = 0;
  while (HandOverOne(handOver, kFlooder, 100 + admitted)) {
    ++admitted;
  }
  EXPECT_EQ(admitted, 7u);
  EXPECT_TRUE(HandOverOne(handOver, kOther, 1));
  EXPECT_FALSE(HandOverOne(handOver, kOther, 2));
  EXPECT_FALSE(HandOverOne(handOver, kFlooder, 200));
  EXPECT_FALSE(HandOverOne(handOver, "127.0.0.3", 201));
  EXPECT_THAT(log.Messages(),
              ElementsAre("Download targets from 127.0.0.0/24 refused: the targets waiting for "
                          "the download manager are at their bound",
                          "Download targets from 127.1.0.0/24 refused: the targets waiting for "
                          "the download manager are at their bound"));

  std::vector<std::uint32_t> waiting = Actions(handOver.TakeHeldRequests(SIZE_MAX).submitted);
  std::sort(waiting.begin(), waiting.end());
  EXPECT_THAT(waiting, ElementsAre(1u, 100u, 101u, 102u, 103u, 104u, 105u, 106u));
  EXPECT_TRUE(handOver.TakeHeldRequests(SIZE_MAX).submitted.empty());
  for (std::uint32_t action = 300; action < 307; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kFlooder, action)) << action;
  }
}

// A request refused at its first block holds nothing, even while it is still being answered: it
// leaves no hold behind (a network holding nothing is no holder), so when room frees in the last
// eighth another network that would tie the least holder gets it.
TEST(DownloadHandOverTest, ARequestRefusedAtItsFirstBlockLeavesNoHold) {
  DownloadHandOver handOver(8 * kBlock);
  for (std::uint32_t action = 1; action <= 7; ++action) {
    ASSERT_TRUE(HandOverOne(handOver, kFlooder, action));
  }
  ASSERT_TRUE(HandOverOne(handOver, kOther, 8));
  const std::size_t holding = handOver.HoldingNetworksForTest();
  DownloadHandOver::TargetHold refused(handOver, IPAddress(UText<UTF8>("127.2.0.2")));
  EXPECT_THROW(refused.Charge(Target(9)), DownloadTargetsRefused);
  EXPECT_EQ(handOver.HoldingNetworksForTest(), holding);
  EXPECT_EQ(Actions(handOver.TakeHeldRequests(1).submitted), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(HandOverOne(handOver, "127.3.0.2", 10));
}

// Within the last eighth a request is judged by networks, not addresses: 252 addresses of one /24
// holding one block each leave the last eighth to another /24, and one more address of theirs is
// refused there, as is a request of the other's that would hold as much as they.
TEST(DownloadHandOverTest, AddressesOfOneNetworkShareItsPart) {
  DownloadHandOver handOver(288 * kBlock);
  for (int host = 1; host <= 252; ++host) {
    const std::string address = "127.0.0." + std::to_string(host);
    EXPECT_TRUE(HandOverOne(handOver, address.c_str(), host)) << address;
  }
  EXPECT_FALSE(HandOverOne(handOver, "127.0.0.253", 253));
  for (std::uint32_t action = 1000; action < 1036; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kOther, action)) << action;
  }
  EXPECT_FALSE(HandOverOne(handOver, kOther, 2000));
}

// A request refused part-way (at its second block) gives back the block it got; a request that
// ends without handing over (its recording failed) gives back all it held.
TEST(DownloadHandOverTest, ARequestThatEndsWithoutHandingOverGivesBackAllItHeld) {
  DownloadHandOver handOver(8 * kBlock);
  for (std::uint32_t action = 1; action <= 6; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kFlooder, action));
  }
  {
    DownloadHandOver::TargetHold hold(handOver, IPAddress(UText<UTF8>(kFlooder)));
    hold.Charge(Target(7));
    EXPECT_THROW(hold.Charge(T::Indexed(8, 1, UText<UTF8>(std::string(kBlock, 'u')))),
                 DownloadTargetsRefused);
  }
  {
    DownloadHandOver::TargetHold hold(handOver, IPAddress(UText<UTF8>(kFlooder)));
    hold.Charge(Target(9));
  }
  EXPECT_TRUE(HandOverOne(handOver, kFlooder, 10));
  EXPECT_FALSE(HandOverOne(handOver, kFlooder, 11));
}

// The round takes whole requests until the next would pass its step (the first always, so that no
// request waits for ever), one of each network in turn, so that a flood waiting from one network
// does not keep another's request waiting behind it; within a network, one of each address in
// turn. Each target comes with the address that asked for it.
TEST(DownloadHandOverTest, TheRoundTakesWholeRequestsInTurnsByNetworkUpToItsStep) {
  DownloadHandOver handOver;
  const auto handOver3 = [&](const char* client, std::uint32_t action) {
    DownloadHandOver::TargetHold hold(handOver, IPAddress(UText<UTF8>(client)));
    std::vector<T> targets;
    for (std::uint32_t index = 1; index <= 3; ++index) {
      targets.push_back(T::Indexed(action, index, "http://h/f"));
      hold.Charge(targets.back());
    }
    hold.HandOver({targets[0], targets[1]}, {targets[2]});
  };
  // Three addresses of the flooder's /24 before the other network's request.
  handOver3(kFlooder, 1);
  handOver3("127.0.0.3", 2);
  handOver3("127.0.0.4", 3);
  handOver3(kFlooder, 5);
  handOver3(kOther, 4);
  const DownloadHandOver::HeldRequests first = handOver.TakeHeldRequests(6);
  EXPECT_THAT(Actions(first.submitted), ElementsAre(1u, 1u, 4u, 4u));
  EXPECT_THAT(Actions(first.cached), ElementsAre(1u, 4u));
  EXPECT_EQ(first.submitted.begin()->second,
            ClientAddressKey::Of(IPAddress(UText<UTF8>(kFlooder))));
  EXPECT_EQ(first.submitted.rbegin()->second, ClientAddressKey::Of(IPAddress(UText<UTF8>(kOther))));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(2).submitted), ElementsAre(2u, 2u));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(6).submitted), ElementsAre(3u, 3u, 5u, 5u));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(100).submitted), IsEmpty());

  std::vector<T> queued;
  for (std::uint32_t action = 1; action <= 5; ++action) {
    queued.push_back(T::URLRequest(action));
  }
  handOver.RequestDownloads(queued, QueueMode::kNormal,
                            ClientAddressKey::Of(IPAddress(UText<UTF8>(kOther))));
  handOver.RequestDownloads(queued, QueueMode::kNormal);
  const auto firstThree = handOver.TakeQueueRequests(3);
  ASSERT_EQ(firstThree.size(), 3u);
  // The first requester of a pair stays.
  EXPECT_EQ(firstThree.begin()->second, ClientAddressKey::Of(IPAddress(UText<UTF8>(kOther))));
  EXPECT_EQ(handOver.TakeQueueRequests(3).size(), 2u);
}

}  // namespace

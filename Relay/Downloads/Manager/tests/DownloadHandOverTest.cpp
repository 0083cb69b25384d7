#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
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

std::vector<std::uint32_t> Actions(const std::set<T>& targets) {
  std::vector<std::uint32_t> actions;
  for (const T& target : targets) {
    actions.push_back(*target.ActionID());
  }
  return actions;
}

// In a room of eight blocks one address fills seven (the last eighth is kept from the address
// holding the most) and is refused beyond, said once. Another address then takes the free block,
// and takes back waiting requests of the first, whatever their number, as long as the first would
// still hold more: up to four blocks each, the dropped ones said once. Past that point each is
// refused (neither takes from the other), the other said once too. The round takes what waits, and
// its holds come back.
TEST(DownloadHandOverTest, TheAddressHoldingMostGivesBackUntilAnotherHoldsAsMuch) {
  LogManagerRecording log({kCriticalChannel});
  DownloadHandOver handOver(8 * kBlock);
  std::uint32_t admitted = 0;
  while (HandOverOne(handOver, kFlooder, 100 + admitted)) {
    ++admitted;
  }
  EXPECT_EQ(admitted, 7u);
  EXPECT_FALSE(HandOverOne(handOver, kFlooder, 200));
  for (std::uint32_t action = 1; action <= 4; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kOther, action)) << action;
  }
  EXPECT_FALSE(HandOverOne(handOver, kOther, 5));
  EXPECT_FALSE(HandOverOne(handOver, kFlooder, 201));
  EXPECT_THAT(log.Messages(),
              ElementsAre("Download targets from 127.0.0.2 refused: the targets waiting for the "
                          "download manager are at their bound",
                          HasSubstr("Download targets from 127.0.0.2 dropped: "),
                          "Download targets from 127.1.0.2 refused: the targets waiting for the "
                          "download manager are at their bound"));

  const std::vector<std::uint32_t> waiting = Actions(handOver.TakeHeldRequests(SIZE_MAX).submitted);
  ASSERT_EQ(waiting.size(), 8u);
  EXPECT_THAT(std::vector<std::uint32_t>(waiting.begin(), waiting.begin() + 4),
              ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(),
                          [](std::uint32_t action) { return action >= 100; }),
            4);
  EXPECT_TRUE(handOver.TakeHeldRequests(SIZE_MAX).submitted.empty());
  for (std::uint32_t action = 300; action < 307; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kFlooder, action)) << action;
  }
}

// A request taken back while it is read learns it before it records (CheckKept), or at its next
// block; one taken back between its record and its hand-over is dropped there, said once. Either
// way all it held comes back.
TEST(DownloadHandOverTest, ARequestTakenBackBeforeItWaitsIsRefusedOrDropped) {
  LogManagerRecording log({kCriticalChannel});
  DownloadHandOver handOver(8 * kBlock);
  const IPAddress flooder{UText<UTF8>(kFlooder)};
  // Opened first, it is the flooder's request idle longest, which the other address takes back
  // once the flooder's seven blocks and its own first leave no room.
  const auto takenWhileHeld = [&](std::uint32_t firstAction) {
    auto held = std::make_unique<DownloadHandOver::TargetHold>(handOver, flooder);
    held->Charge(Target(firstAction));
    for (std::uint32_t action = firstAction + 1; action < firstAction + 7; ++action) {
      EXPECT_TRUE(HandOverOne(handOver, kFlooder, action));
    }
    EXPECT_TRUE(HandOverOne(handOver, kOther, firstAction + 100));
    EXPECT_TRUE(HandOverOne(handOver, kOther, firstAction + 101));
    return held;
  };
  std::unique_ptr<DownloadHandOver::TargetHold> reading = takenWhileHeld(10);
  EXPECT_THROW(reading->CheckKept(), DownloadTargetsRefused);
  reading.reset();
  EXPECT_EQ(handOver.TakeHeldRequests(SIZE_MAX).submitted.size(), 8u);
  EXPECT_THAT(log.Messages(), IsEmpty());

  std::unique_ptr<DownloadHandOver::TargetHold> recording = takenWhileHeld(20);
  recording->HandOver({Target(20)}, {});
  recording.reset();
  const std::vector<std::uint32_t> waiting = Actions(handOver.TakeHeldRequests(SIZE_MAX).submitted);
  EXPECT_EQ(waiting.size(), 8u);
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), 20u), 0);
  EXPECT_THAT(log.Messages(), ElementsAre(HasSubstr("Download targets from 127.0.0.2 dropped: ")));

  // A request taken back while read fails at its next block.
  reading = takenWhileHeld(30);
  EXPECT_THROW(reading->Charge(T::Indexed(31, 1, UText<UTF8>(std::string(kBlock, 'u')))),
               DownloadTargetsRefused);
  reading.reset();
  handOver.TakeHeldRequests(SIZE_MAX);
  for (std::uint32_t action = 40; action < 47; ++action) {
    EXPECT_TRUE(HandOverOne(handOver, kFlooder, action)) << action;
  }
}

// The round takes whole requests until the next would pass its step (the first always, so that no
// request waits for ever), one of each address in turn, so that a flood waiting from one address
// does not keep another's request waiting behind it.
TEST(DownloadHandOverTest, TheRoundTakesWholeRequestsInTurnUpToItsStep) {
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
  for (std::uint32_t action = 1; action <= 3; ++action) {
    handOver3(kFlooder, action);
  }
  handOver3(kOther, 4);
  const DownloadHandOver::HeldRequests first = handOver.TakeHeldRequests(6);
  EXPECT_THAT(Actions(first.submitted), ElementsAre(1u, 1u, 4u, 4u));
  EXPECT_THAT(Actions(first.cached), ElementsAre(1u, 4u));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(2).submitted), ElementsAre(2u, 2u));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(100).submitted), ElementsAre(3u, 3u));
  EXPECT_THAT(Actions(handOver.TakeHeldRequests(100).submitted), IsEmpty());

  std::vector<T> queued;
  for (std::uint32_t action = 1; action <= 5; ++action) {
    queued.push_back(T::URLRequest(action));
  }
  handOver.RequestDownloads(queued, QueueMode::kNormal);
  EXPECT_EQ(handOver.TakeQueueRequests(3).size(), 3u);
  EXPECT_EQ(handOver.TakeQueueRequests(3).size(), 2u);
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadQueue.h"
#include "Relay/Downloads/Manager/tests/DownloadQueueTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using T = DownloadRequestTarget;
using Queued = DownloadQueue::Queued;

constexpr std::size_t kMost = DownloadQueue::kMostQueuedDownloads;

T Target(std::uint32_t index) {
  return T::Indexed(17, index, UText<UTF8>("http://h/f" + std::to_string(index)));
}

// The /24 127.(20 + n / 200).(n % 200).0 of the n-th network of a flood.
std::string FloodAddress(std::uint32_t n) {
  return "127." + std::to_string(20 + n / 200) + "." + std::to_string(n % 200) + ".2";
}

struct DownloadQueueTest : ::testing::Test {
  // The waiting downloads in turn order.
  std::vector<std::string> Waiting() {
    std::vector<std::string> texts;
    queue.Waiting().LookInTurns(1, [&](std::size_t, std::size_t, const ClientAddressKey&,
                                       WaitingDownload& waiting) {
      texts.push_back(FakeQueueRows::TextOf(waiting.target));
      return NetworkTurns<WaitingDownload>::Look::kStays;
    });
    return texts;
  }
  // The requester's downloads waiting in the queue.
  std::size_t WaitingOf(const std::string& address) {
    std::size_t count = 0;
    queue.Waiting().ForEach([&](const ClientAddressKey& requester, const WaitingDownload&) {
      count += requester == KeyOf(address) ? 1 : 0;
    });
    return count;
  }
  // The download leaves the queue and runs, as a job started.
  void Start(const T& target) {
    queue.EraseIf([&](const T& waiting) { return !(waiting < target) && !(target < waiting); });
    rows.Started(target);
  }
  // The start of a round's queue work.
  void Round() {
    queue.NewRound();
    queue.RequeueLeftOut(1000);
  }

  FakeQueueRows rows;
  DownloadQueue queue{rows};
};

// What the full queue leaves out is kept once, whatever the times it is asked again, and within
// the bound: one network asking for far more than the bound keeps no more than it left out, and a
// network with fewer left out keeps its own in the place of that network's newest.
TEST_F(DownloadQueueTest, WhatTheFullQueueLeavesOutIsKeptOnceWithinTheBound) {
  std::vector<T> flood;
  for (std::uint32_t i = 0; i < 3 * kMost; ++i) {
    flood.push_back(Target(i));
  }
  for (int ask = 0; ask < 3; ++ask) {
    queue.NewRound();
    for (const T& target : flood) {
      queue.Queue(target, ask == 0 ? QueueMode::kNormal : QueueMode::kRetryNow,
                  KeyOf("127.0.0.2"));
    }
    EXPECT_EQ(queue.Size(), kMost);
    EXPECT_EQ(queue.LeftOutCountForTest(), kMost);
  }
  const std::vector<T> other = {Target(100'001), Target(100'002), Target(100'003)};
  for (const T& target : other) {
    EXPECT_EQ(queue.Queue(target, QueueMode::kNormal, KeyOf("127.1.0.2")), Queued::kQueued);
  }
  // Three of the flood's queued were suspended, and kept in the place of its newest left out.
  EXPECT_EQ(queue.LeftOutCountForTest(), kMost);
  EXPECT_EQ(rows.suspended.size(), 3u);
  // Another address of that network: queued while the flood holds two more.
  queue.NewRound();
  EXPECT_EQ(queue.Queue(Target(100'004), QueueMode::kNormal, KeyOf("127.1.0.3")), Queued::kQueued);
  EXPECT_EQ(queue.Queue(Target(100'005), QueueMode::kNormal, KeyOf("127.1.0.3")), Queued::kQueued);
  EXPECT_EQ(WaitingOf("127.1.0.3"), 2u);
}

// A network the full queue refused is queued no more in that round, though room comes for it
// meanwhile (jobs of the network holding the most go back to the queue): the next round takes its
// downloads back in the order it asked for them, and those it asks for meanwhile wait behind them.
TEST_F(DownloadQueueTest, ANetworkTheFullQueueRefusedIsQueuedNoMoreInThatRound) {
  queue.NewRound();
  for (std::uint32_t i = 0; i < kMost / 2; ++i) {
    queue.Queue(Target(i), QueueMode::kNormal, KeyOf("127.0.0.2"));
    queue.Queue(Target(10'000 + i), QueueMode::kNormal, KeyOf("127.1.0.2"));
  }
  ASSERT_EQ(queue.Size(), kMost);
  queue.NewRound();
  EXPECT_EQ(queue.Queue(Target(1), QueueMode::kNormal, KeyOf("127.0.0.2")), Queued::kNotAllowed);
  EXPECT_EQ(queue.Queue(Target(9'001), QueueMode::kNormal, KeyOf("127.0.0.2")), Queued::kNoRoom);
  EXPECT_EQ(queue.Queue(Target(9'002), QueueMode::kNormal, KeyOf("127.0.0.3")), Queued::kNoRoom);
  // Two jobs of the other network go back to the queue: it holds two more than the first.
  queue.PutBack(KeyOf("127.1.0.2"), WaitingDownload{Target(30'001), std::nullopt});
  queue.PutBack(KeyOf("127.1.0.2"), WaitingDownload{Target(30'002), std::nullopt});
  queue.RequeueLeftOut(1000);
  EXPECT_EQ(WaitingOf("127.0.0.2") + WaitingOf("127.0.0.3"), kMost / 2);
  Round();
  EXPECT_TRUE(rows.queued.contains(FakeQueueRows::TextOf(Target(9'001))));
  EXPECT_FALSE(rows.queued.contains(FakeQueueRows::TextOf(Target(9'002))));
  EXPECT_EQ(rows.suspended.size(), 1u);
  // Two of its jobs start, which makes room for one more: what it asks for now waits behind what
  // it left out before.
  Start(Target(0));
  Start(Target(1));
  queue.NewRound();
  EXPECT_EQ(queue.Queue(Target(9'003), QueueMode::kNormal, KeyOf("127.0.0.3")), Queued::kNoRoom);
  queue.RequeueLeftOut(1000);
  EXPECT_TRUE(rows.queued.contains(FakeQueueRows::TextOf(Target(9'002))));
  EXPECT_FALSE(rows.queued.contains(FakeQueueRows::TextOf(Target(9'003))));
}

// Beside 1,000 networks with five downloads each (more than the bound), which their clients ask
// for again and again, a child asks for eight: the queue takes its share, leaves out the rest, and
// gives each back as the child's downloads start, in the order asked; none is dropped, though the
// flood asked its left out ones many times before the child came.
TEST_F(DownloadQueueTest, BesideAThousandNetworksEachOfAChildsDownloadsComesBackInItsTurn) {
  std::vector<std::pair<std::string, std::vector<T>>> flood;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    std::vector<T> five;
    for (std::uint32_t i = 0; i < 5; ++i) {
      five.push_back(Target(1000 + n * 5 + i));
    }
    flood.emplace_back(FloodAddress(n), five);
  }
  const auto floodAsks = [&] {
    for (const auto& [address, five] : flood) {
      for (const T& target : five) {
        queue.Queue(target, QueueMode::kNormal, KeyOf(address));
      }
    }
  };
  for (int round = 0; round < 12; ++round) {
    Round();
    floodAsks();
  }
  ASSERT_EQ(queue.Size(), kMost);
  EXPECT_LT(queue.LeftOutCountForTest(), 1000u);
  std::vector<T> child;
  for (std::uint32_t i = 0; i < 8; ++i) {
    child.push_back(Target(100 + i));
  }
  queue.NewRound();
  for (const T& target : child) {
    queue.Queue(target, QueueMode::kRetryNow, KeyOf("127.9.0.2"));
  }
  EXPECT_GE(WaitingOf("127.9.0.2"), 3u);
  // A round: the flood asks again, and the child's next download starts.
  std::vector<std::string> started;
  for (int round = 0; round < 20 && started.size() < child.size(); ++round) {
    Round();
    floodAsks();
    for (const T& target : child) {
      if (rows.queued.contains(FakeQueueRows::TextOf(target))) {
        started.push_back(FakeQueueRows::TextOf(target));
        Start(target);
        break;
      }
    }
  }
  std::vector<std::string> asked;
  for (const T& target : child) {
    asked.push_back(FakeQueueRows::TextOf(target));
  }
  EXPECT_EQ(started, asked);
  EXPECT_LE(queue.Size(), kMost);
}

// The full queue is said once on "critical" until it was half empty again.
TEST_F(DownloadQueueTest, TheFullQueueIsSaidOnceUntilHalfEmpty) {
  LogManagerRecording log({kCriticalChannel});
  std::vector<T> targets;
  for (std::uint32_t i = 0; i < kMost + 2; ++i) {
    targets.push_back(Target(i));
    queue.Queue(targets.back(), QueueMode::kNormal, KeyOf("127.0.0.2"));
  }
  queue.Queue(Target(50'000), QueueMode::kNormal, KeyOf("127.1.0.2"));
  EXPECT_THAT(log.Messages(), ElementsAre(HasSubstr("The download queue holds its most, " +
                                                    std::to_string(kMost) + " downloads")));
  for (std::uint32_t i = 0; i < kMost / 2 + 1; ++i) {
    Start(targets[i]);
  }
  Round();
  queue.Queue(Target(50'001), QueueMode::kNormal, KeyOf("127.2.0.2"));
  for (std::uint32_t i = 0; i < kMost; ++i) {
    queue.Queue(Target(60'000 + i), QueueMode::kNormal, KeyOf("127.3.0.2"));
  }
  EXPECT_EQ(log.Messages().size(), 2u);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeMaker.h"
#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Server/DynamicThrottlePolicy.h"

namespace {

constexpr std::uint64_t kStart = 7'000'000'000;

// A policy started at kStart; Write and Report take times relative to it. The peer's clock in
// these tests is the relay's, so a report comes in at the time the client stamped it.
struct StartedPolicy {
  StartedPolicy() { policy.Start(kStart); }
  TimeDebts Write(std::uint64_t at, std::uint32_t sent, std::uint32_t offered) {
    return policy.OnSent(kStart + at, sent, offered);
  }
  TimeDebts Write(std::uint64_t at, std::uint32_t sent) { return Write(at, sent, sent); }
  void Report(std::uint64_t offset, std::uint64_t length, std::uint64_t arrival) {
    policy.OnArrival(offset, length, arrival, kStart + arrival);
  }

  DynamicThrottlePolicy policy;
};

// Without reports a sender is a fixed-rate limiter: each write costs the time of its bytes at the
// maximum rate, and a client that never reports is not charged as stalled (the latency is an hour).
TEST(DynamicThrottlePolicyTest, WithoutReportsChargesTheTimeAtTheMaximumRate) {
  StartedPolicy started;
  started.policy.SetMaxRate(100'000 / 1e6);
  EXPECT_EQ(started.policy.Latency(), 3'600'000'000u);
  for (std::uint64_t at : {0ull, 20'480ull, 1'000'000'000ull, 2'000'000'000ull}) {
    EXPECT_EQ(started.Write(at, 2'048), (TimeDebts{20'480, 0}));
  }
  EXPECT_DOUBLE_EQ(started.policy.EffectiveRate(), 0.1);
}

TEST(DynamicThrottlePolicyTest, EffectiveRateIsTheLinkShareOfTheMeasuredBandwidth) {
  StartedPolicy started;
  started.Write(0, 100'000);
  started.Report(0, 100'000, 100'000);  // 100,000 bytes in 100 ms: 1,000,000 bytes per second
  EXPECT_DOUBLE_EQ(started.policy.BandwidthEstimate(), 1.0);
  started.policy.SetLinkShare(0.5);
  EXPECT_DOUBLE_EQ(started.policy.EffectiveRate(), 0.5);
  EXPECT_EQ(started.Write(100'000, 2'048).shortDebt, 4'096);
  started.policy.SetMaxRate(0.3);
  EXPECT_DOUBLE_EQ(started.policy.EffectiveRate(), 0.3);
}

TEST(DynamicThrottlePolicyTest, CapacityEstimateNeverDropsBelow552Bytes) {
  StartedPolicy started;
  started.Write(0, 2'048);
  // 2,048 bytes in 1 ms with a latency of 1 ms: the path holds no more than the piece itself.
  started.Report(0, 2'048, 1'000);
  EXPECT_EQ(started.policy.Latency(), 1'000u);
  EXPECT_EQ(started.policy.CapacityEstimate(), 552u);
}

// Two reports of one write: only the later one's lateness is charged, once, when a report of the
// next write comes in. The first write sets the best latency (1 ms); the second write's reports
// come 1 ms and 2 ms later than that, which costs 4,500 and 9,000 us of long debt.
TEST(DynamicThrottlePolicyTest, ChargesTheLatestLatenessOfAWriteOnce) {
  StartedPolicy started;
  started.Write(0, 2'048);
  started.Write(10, 2'048);
  started.Write(20, 2'048);
  started.Report(0, 2'048, 1'000);
  started.Report(2'048, 1'024, 2'010);
  started.Report(3'072, 1'024, 3'010);
  EXPECT_EQ(started.Write(3'000, 0, 0), (TimeDebts{0, 0}));  // nothing pending yet
  started.Report(4'096, 2'048, 3'020);
  EXPECT_EQ(started.Write(3'020, 2'048), (TimeDebts{1'000, 9'000}));
  EXPECT_EQ(started.Write(4'020, 2'048), (TimeDebts{1'000, 0}));
}

// The back channel's stream read by the maker: a stamp smaller than the one before counts a wrap,
// and the policy takes 2^32 onto every later arrival time, as if it had been told the full times.
TEST(DynamicThrottlePolicyTest, BackChannelWrapsAddTwoToThe32ToLaterArrivals) {
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  const std::uint64_t firstArrival = wrap - 1'000;  // stamped 0xFFFFFC18
  StartedPolicy direct;
  StartedPolicy throughMaker;
  for (StartedPolicy* started : {&direct, &throughMaker}) {
    started->policy.Start(0);
    started->policy.OnSent(firstArrival - 1'000, 2'048, 2'048);
    started->policy.OnSent(firstArrival, 2'048, 2'048);
  }
  direct.policy.OnArrival(0, 2'048, firstArrival, firstArrival);
  direct.policy.OnArrival(2'048, 2'048, wrap + 500, wrap + 500);

  std::string stream;
  StringReceiver target(stream);
  ArrivalTimeWriter writer(target);
  writer.Begin();
  writer.Arrival(0, 2'048, static_cast<std::uint32_t>(firstArrival), 0);
  writer.Arrival(2'048, 2'048, 500, 1);
  ArrivalTimeMaker maker(throughMaker.policy);
  maker.Begin();
  throughMaker.policy.SetReportTime(firstArrival);
  maker.Write(stream.data(), stream.data() + 9);
  throughMaker.policy.SetReportTime(wrap + 500);
  maker.Write(stream.data() + 9, stream.data() + stream.size());

  EXPECT_EQ(throughMaker.policy.Arrived(), 4'096u);
  EXPECT_EQ(throughMaker.policy.Latency(), direct.policy.Latency());
  EXPECT_DOUBLE_EQ(throughMaker.policy.BandwidthEstimate(), direct.policy.BandwidthEstimate());
  // Without the wrap the second piece would seem to arrive 2^32 us before it was sent.
  EXPECT_DOUBLE_EQ(direct.policy.BandwidthEstimate(), 2'048 / 1'000.0);
}

// Reports are outside input: offsets beyond what was sent, lengths of 0xFFFFFFFF, times far in
// the past or future change estimates at most, never the arithmetic's soundness.
TEST(DynamicThrottlePolicyTest, NonsenseReportsLeaveTheChargesBounded) {
  StartedPolicy started;
  started.Write(0, 2'048);
  started.Report(0, 0xFFFFFFFFu, 1);
  started.policy.OnArrival(5, 3, UINT64_MAX, kStart + 10);
  started.policy.OnArrival(UINT64_MAX - 2, 3, 0, kStart + 20);
  started.Report(0, 2'048, 0);
  const TimeDebts debts = started.Write(30, 2'048, 4'096);
  EXPECT_GE(debts.shortDebt, 0);
  EXPECT_GE(debts.longDebt, 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/DynamicThrottlePolicy.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtDataThrottle.h"

namespace {

constexpr std::uint64_t kStart = 5'000'000'000;

// Charges the same debts for every write.
class FixedChargePolicy : public TimeDebtPolicy {
 public:
  explicit FixedChargePolicy(TimeDebts charge) : charge_(charge) {}
  TimeDebts OnSent(std::uint64_t, std::uint32_t, std::uint32_t) override { return charge_; }

 private:
  TimeDebts charge_;
};

// A throttle with the senders' constants over the policy, started at kStart.
struct SenderThrottle {
  explicit SenderThrottle(TimeDebtPolicy& policy)
      : throttle(ThrottledDataWriter::kThrottleX, ThrottledDataWriter::kHalfLife,
                 ThrottledDataWriter::kMinimumChunk, ThrottledDataWriter::kMaximumChunk,
                 ThrottledDataWriter::kMinimumDelay, ThrottledDataWriter::kShortDebtCeiling,
                 policy) {
    throttle.Start(kStart);
  }
  // One write at the next send time into a socket that takes at most `socketTakes` bytes;
  // answers the wait it left (next send time minus the write's time).
  std::uint64_t WriteWhenDue(std::uint32_t socketTakes = UINT32_MAX) {
    const std::uint64_t now = throttle.NextSendTime();
    const std::uint32_t offered = throttle.Allowance();
    throttle.OnSent(now, std::min(offered, socketTakes), offered);
    return throttle.NextSendTime() - now;
  }
  // One whole allowance written at `now`; answers the wait it left.
  std::uint64_t WriteAt(std::uint64_t now) {
    throttle.OnSent(now, throttle.Allowance(), throttle.Allowance());
    return throttle.NextSendTime() - now;
  }

  TimeDebtDataThrottle throttle;
};

// Without a rate limit a socket that takes everything sees the chunk double after every 20 full
// writes, from 2,048 bytes up to 1 MiB and never beyond.
TEST(TimeDebtDataThrottleTest, ChunkDoublesEveryTwentyFullWritesUpToOneMebibyte) {
  DynamicThrottlePolicy unlimited;
  SenderThrottle sender(unlimited);
  for (int write = 0; write < 400; ++write) {
    SCOPED_TRACE(write);
    ASSERT_EQ(sender.throttle.Allowance(), 2'048u << std::min(write / 20, 9));
    sender.WriteWhenDue();
  }
}

// A socket that never takes more than 8,192 bytes: once 20 writes stopped there below a 16,384-byte
// allowance, the chunk is 8,192 for good; every partial write waits at least 50 ms.
TEST(TimeDebtDataThrottleTest, SocketThatTakesLessFixesTheChunkAndPartialWritesWait) {
  DynamicThrottlePolicy unlimited;
  SenderThrottle sender(unlimited);
  std::uint32_t largestChunk = 0;
  int partials = 0;
  for (int write = 0; write < 600; ++write) {
    const std::uint32_t offered = sender.throttle.Allowance();
    largestChunk = std::max(largestChunk, sender.throttle.Chunk());
    const std::uint64_t wait = sender.WriteWhenDue(8'192);
    if (offered > 8'192) {
      ++partials;
      EXPECT_GE(wait, ThrottledDataWriter::kMinimumDelay);
    }
  }
  EXPECT_EQ(largestChunk, 16'384u);
  EXPECT_EQ(partials, 20);
  EXPECT_EQ(sender.throttle.Chunk(), 8'192u);
}

TEST(TimeDebtDataThrottleTest, IdleTimeNeverBecomesCredit) {
  FixedChargePolicy charge({20'000, 3'000'000});
  SenderThrottle fresh(charge);
  const std::uint64_t firstWait = fresh.WriteAt(kStart);

  SenderThrottle idle(charge);
  idle.WriteAt(kStart);
  const std::uint64_t afterIdleMinute = idle.WriteAt(kStart + 60'000'000);
  EXPECT_EQ(idle.throttle.ShortDebt(), 20'000);
  EXPECT_EQ(afterIdleMinute, firstWait);
}

TEST(TimeDebtDataThrottleTest, DebtsStopAtTheirCeilings) {
  FixedChargePolicy shortCharge({30'000'000, 0});
  SenderThrottle thirtySeconds(shortCharge);
  EXPECT_EQ(thirtySeconds.WriteAt(kStart), 10'000'000u);

  FixedChargePolicy longCharge({1'000'000, 1'000'000'000'000});
  SenderThrottle longDebt(longCharge);
  EXPECT_EQ(longDebt.throttle.LongDebtCeiling(), 19'476'383u);
  longDebt.throttle.SetDynamic(false);
  EXPECT_EQ(longDebt.WriteAt(kStart), 1'000'000u);
  EXPECT_EQ(longDebt.throttle.LongDebt(), 19'476'383);

  // Dynamic, the long debt lengthens the wait t by what it pays meanwhile, decaying with the 15 s
  // half-life: t = A + B (1 - 2^(-t / T)), to within the iteration's 10 us.
  longDebt.throttle.SetDynamic(true);
  const double t = static_cast<double>(longDebt.throttle.Delay());
  const double paid = 1'000'000.0 + 19'476'383.0 * (1.0 - std::exp2(-t / 15'000'000.0));
  EXPECT_GT(t, 1'000'000.0);
  EXPECT_NEAR(t, paid, 100.0);
}

TEST(TimeDebtDataThrottleTest, MinimumRateCapsTheWait) {
  FixedChargePolicy charge({10'000'000, 10'000'000});
  SenderThrottle sender(charge);
  sender.throttle.SetMinimumRate(0.001);
  EXPECT_EQ(sender.throttle.Allowance(), 2'048u);
  EXPECT_EQ(sender.WriteAt(kStart), 2'048'000u);
}

// The base policy's flat charge of 20 ms per write paces a sender when nothing else does.
TEST(TimeDebtDataThrottleTest, BasePolicyChargesTwentyMillisecondsPerWrite) {
  TimeDebtPolicy base;
  SenderThrottle sender(base);
  EXPECT_EQ(sender.WriteAt(kStart), 20'000u);
  EXPECT_EQ(sender.WriteAt(kStart + 5'000), 35'000u);
}

}  // namespace

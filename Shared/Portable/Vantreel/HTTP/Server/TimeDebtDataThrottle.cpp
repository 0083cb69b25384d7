/*
 * Works out when the next write may happen and how large it may be. Each OnSent pays the debts
 * with the time passed, adds the policy's charge, turns what is owed into a wait through Delay,
 * and leaves the result in nextSendTime_ and allowance_. Start must come first, since it sets the
 * chunk and the reading that elapsed time is measured from.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtDataThrottle.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleRates.h"

namespace {

// Writes in a row that decide a change of the chunk.
constexpr std::uint32_t kChunkVotes = 20;
// The delay iteration stops once a step moves less than this.
constexpr double kDelayPrecision = 10.0;
// A bound the iteration never reaches with the ceilings above (it converges geometrically).
constexpr int kMostDelaySteps = 100'000;

std::int64_t Ceiling(std::uint64_t value) noexcept {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

}  // namespace

// x must be at least 1 and halfLife above 0. For x = 2 and a half-life of 1,000,000 the long
// ceiling is 721,347.
TimeDebtDataThrottle::TimeDebtDataThrottle(double x, std::uint64_t halfLife,
                                           std::uint32_t minimumChunk, std::uint32_t maximumChunk,
                                           std::uint64_t minimumDelay,
                                           std::uint64_t shortDebtCeiling, TimeDebtPolicy& policy)
    : decay_(-std::numbers::ln2 / static_cast<double>(halfLife)),
      longDebtCeiling_(static_cast<std::uint64_t>((1.0 - 1.0 / x) * static_cast<double>(halfLife) /
                                                  std::numbers::ln2)),
      minimumChunk_(minimumChunk),
      maximumChunk_(maximumChunk),
      minimumDelay_(minimumDelay),
      shortDebtCeiling_(shortDebtCeiling),
      policy_(&policy) {}

void TimeDebtDataThrottle::Start(std::uint64_t now) {
  shortDebt_ = 0;
  longDebt_ = 0;
  chunk_ = minimumChunk_;
  lastTime_ = now;
  nextSendTime_ = now;
  largestWrite_ = 0;
  shortWriteCount_ = 0;
  fullChunkCount_ = 0;
  allowance_ = chunk_;
  policy_->Start(now);
}

void TimeDebtDataThrottle::AddDebt(std::int64_t shortDebt, std::int64_t longDebt) noexcept {
  shortDebt_ = SaturatingAdd(shortDebt_, shortDebt);
  longDebt_ = SaturatingAdd(longDebt_, longDebt);
  if (shortDebt_ < 0) {
    // Time the short debt did not need: 300 owed and 1,000 passed leave -700, which takes a long
    // debt of 5,000 down to 4,300.
    longDebt_ = SaturatingAdd(longDebt_, shortDebt_);
    shortDebt_ = 0;
  }
  shortDebt_ = std::min(shortDebt_, Ceiling(shortDebtCeiling_));
  longDebt_ = std::min(longDebt_, Ceiling(longDebtCeiling_));
  longDebt_ = std::max<std::int64_t>(longDebt_, 0);
}

std::uint64_t TimeDebtDataThrottle::Delay() const noexcept {
  if (!dynamic_) {
    return static_cast<std::uint64_t>(shortDebt_);
  }
  const double a = static_cast<double>(shortDebt_);
  const double b = static_cast<double>(longDebt_);
  double t = a;
  double next = a + b - b * std::exp(decay_ * t);
  // With a, b and the half-life all 1,000,000, the steps give 1,500,000, then 1,646,447, rising
  // towards about 1,690,000. The long ceiling keeps the slope at 1 - 1/x or less, so the steps
  // shrink. With a = 0 the wait is 0, however large b is.
  for (int step = 0; next - t >= kDelayPrecision && step < kMostDelaySteps; ++step) {
    t = next;
    next = a + b - b * std::exp(decay_ * t);
  }
  return static_cast<std::uint64_t>(std::min(next, a + b));
}

void TimeDebtDataThrottle::OnSent(std::uint64_t now, std::uint32_t sent, std::uint32_t offered) {
  // Time is paid in before the charge, in a call of its own: after 1,000 idle, a charge of 800 is
  // owed in full. In one sum the idle time would cancel it.
  AddDebt(SignedDifference(lastTime_, now), 0);
  lastTime_ = now;
  const TimeDebts charged = policy_->OnSent(now, sent, offered);
  AddDebt(charged.shortDebt, charged.longDebt);
  const std::uint64_t delay = Delay();

  if (sent > largestWrite_) {
    largestWrite_ = sent;
    shortWriteCount_ = 0;
  }
  if (sent < allowance_ && sent == largestWrite_ && ++shortWriteCount_ == kChunkVotes) {
    shortWriteCount_ = 0;
    if (chunk_ / 2 >= minimumChunk_) {
      chunk_ /= 2;
    }
    // Keeps the chunk from growing back: once 8,192 is halved to 4,096, doubling fails the test
    // below.
    maximumChunk_ = chunk_;
  }
  if (delay < minimumDelay_ && sent == chunk_ && ++fullChunkCount_ == kChunkVotes) {
    fullChunkCount_ = 0;
    if (std::uint64_t{chunk_} * 2 <= maximumChunk_) {
      chunk_ *= 2;
    }
  }

  if (sent < allowance_) {
    allowance_ -= sent;
    nextSendTime_ = now + std::max(delay, minimumDelay_);
    return;
  }
  allowance_ = chunk_;
  // With 10,000 bytes sent and a minimum rate of 0.01, a delay of 1,500,000 is cut to 1,000,000.
  if (minimumRate_ > 0.0 && minimumRate_ * static_cast<double>(delay) > sent) {
    nextSendTime_ = now + static_cast<std::uint64_t>(static_cast<double>(sent) / minimumRate_);
  } else {
    nextSendTime_ = now + delay;
  }
}

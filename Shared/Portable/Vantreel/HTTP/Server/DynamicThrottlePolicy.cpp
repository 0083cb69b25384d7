/*
 * Paces a transfer by what the client reports as arrived. OnSent logs each write and returns the
 * time it costs; OnArrival matches a report with that log and updates bandwidth, capacity and
 * lateness penalty, which later calls of OnSent use. Start must come first, since the log and
 * reports are timed from startTime_.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/DynamicThrottlePolicy.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleRates.h"

namespace {

// 1,024 bytes per second: the bandwidth assumed at the start.
constexpr double kStartBandwidth = 0.001024;
constexpr std::uint64_t kStartCapacity = std::uint64_t{1} << 30;
constexpr double kLeastLinkShare = 0.001;
// The largest lateness step, and the weight of the socket's shortfall.
constexpr std::int64_t kMostLatenessSteps = 10;
constexpr std::int64_t kShortfallWeight = 100;
// A client silent for this many two-way latencies counts as stalled.
constexpr std::uint64_t kStallLatencies = 4;

// Stops at INT64_MAX on overflow; the times passed in are not negative.
std::int64_t Scaled(std::int64_t time, std::int64_t factor) noexcept {
  std::int64_t product = 0;
  return __builtin_mul_overflow(time, factor, &product) ? INT64_MAX : product;
}

}  // namespace

void DynamicThrottlePolicy::Start(std::uint64_t now) {
  sendLog_.Clear();
  history_.Reset();
  startTime_ = now;
  lastSendTime_ = 0;
  bandwidth_ = kStartBandwidth;
  pending_ = {};
  capacity_ = kStartCapacity;
  largestWrite_ = 0;
  totalSent_ = 0;
}

void DynamicThrottlePolicy::ResetArrivals() noexcept {
  largestReport_ = 0;
  arrived_ = 0;
  latenessRecord_ = 0;
  currentPenalty_ = {};
  lastArrivalTime_ = 0;
}

void DynamicThrottlePolicy::SetMaxRate(double bytesPerMicrosecond) noexcept {
  maxRate_ = std::max(bytesPerMicrosecond, kLowestMaximumRate);
}

void DynamicThrottlePolicy::SetLinkShare(double fraction) noexcept {
  // The lower bound keeps the share above 0, because LatenessPenalty divides by it.
  linkShare_ = fraction > 1.0 ? 1.0 : fraction <= kLeastLinkShare ? kLeastLinkShare : fraction;
}

double DynamicThrottlePolicy::EffectiveRate() const noexcept {
  // Until a report came, bandwidth_ is only the low starting guess and would hold the transfer to
  // about 1 KB per second.
  if (!HasArrivals()) {
    return maxRate_;
  }
  return std::min(maxRate_, linkShare_ * bandwidth_);
}

std::uint64_t DynamicThrottlePolicy::AllowedInTransit() const noexcept {
  const double allowed = (static_cast<double>(capacity_) + static_cast<double>(largestReport_)) *
                         linkShare_;
  return BytesInTime(allowed, 1);
}

std::int64_t DynamicThrottlePolicy::OverfullTime(std::uint64_t inTransit) const noexcept {
  const std::uint64_t allowed = AllowedInTransit();
  if (!HasArrivals() || inTransit <= allowed) {
    return 0;
  }
  // Half the time the excess needs: 10,000 bytes in transit with 6,000 allowed, at 2 bytes per
  // microsecond, give 4,000 / 2 / 2 = 1,000.
  return TimeForBytes(inTransit - allowed, bandwidth_) / 2;
}

TimeDebts DynamicThrottlePolicy::LatenessPenalty(std::uint64_t size,
                                                 std::int64_t lateness) const noexcept {
  if (lateness <= 0) {
    return {};
  }
  // At least 1, because it is a divisor below.
  const std::int64_t time = std::max<std::int64_t>(TimeForBytes(size, bandwidth_), 1);
  // (2 * lateness) / time - 1, without overflowing for a lateness the peer made up.
  const std::int64_t halves = lateness > INT64_MAX / 2 ? INT64_MAX / time : (2 * lateness) / time;
  // Lateness shorter than the piece's own time costs nothing. For a time of 1,000 and a lateness
  // of 1,700, halves is 3 and steps 2; with a link share of 0.5 the weight is 4 and the penalty 16
  // * 1,000 = 16,000.
  const std::int64_t steps = std::min(halves - 1, kMostLatenessSteps);
  if (steps <= 0) {
    return {};
  }
  const double weight = static_cast<double>(steps) / linkShare_;
  return TimeDebts{0, TruncateToTime(weight * weight * static_cast<double>(time))};
}

TimeDebts DynamicThrottlePolicy::OnSent(std::uint64_t now, std::uint32_t sent,
                                        std::uint32_t offered) {
  const std::uint64_t elapsed = now - startTime_;
  sendLog_.Push(SendRecord{totalSent_, sent, elapsed});
  totalSent_ += sent;
  largestWrite_ = std::max<std::uint64_t>(largestWrite_, sent);

  TimeDebts debts = pending_;
  pending_ = {};

  const std::uint64_t stallAfter = kStallLatencies * history_.Latency();
  // Compares with the previous write's time, so lastSendTime_ may only be updated afterwards. With
  // a latency of 50,000, the client counts as stalled when its last report came over 200,000
  // before that write.
  if (HasArrivals() && lastArrivalTime_ + stallAfter < lastSendTime_) {
    const std::uint64_t inTransit = totalSent_ > arrived_ ? totalSent_ - arrived_ : 0;
    debts += TimeDebts{OverfullTime(inTransit), 0};
  }
  lastSendTime_ = elapsed;

  const double rate = EffectiveRate();
  debts += TimeDebts{TimeForBytes(sent, rate), 0};

  const std::uint64_t unsent = offered > sent ? offered - sent : 0;
  // largestWrite_ already includes this write, so the subtraction below cannot wrap, and a write
  // equal to the largest is not charged as a shortfall.
  if (unsent != 0 && sent != largestWrite_) {
    debts += TimeDebts{TimeForBytes(largestWrite_, rate),
                       TimeForBytes(std::min(largestWrite_ - sent, unsent), rate)};
    // At least half was refused although a write as large as the whole offer went through before:
    // with a largest write of 8,000, an offer of 6,000 and 2,000 sent, this applies.
    if (unsent >= sent && sent + unsent <= largestWrite_) {
      debts += TimeDebts{0, Scaled(TimeForBytes(largestWrite_, rate), kShortfallWeight)};
    }
  }

  // This write's own bytes are left out; their time was charged above.
  const std::uint64_t before = totalSent_ - sent;
  const std::int64_t overfull = OverfullTime(before > arrived_ ? before - arrived_ : 0);
  debts += TimeDebts{overfull, overfull};
  return debts;
}

void DynamicThrottlePolicy::Arrival(std::uint64_t offset, std::uint64_t length,
                                    std::uint32_t time, std::uint32_t wrapCount) {
  // The wrap count forms the high 32 bits: count 1 and time 5 give 4,294,967,301.
  OnArrival(offset, length, (std::uint64_t{wrapCount} << 32) + time, reportTime_);
}

void DynamicThrottlePolicy::OnArrival(std::uint64_t offset, std::uint64_t length,
                                      std::uint64_t arrivalTime, std::uint64_t now) {
  const std::uint64_t reported = now - startTime_;
  // Set before the checks below, so even an empty report, or one without a logged write, counts as
  // a sign of life for the stall test.
  lastArrivalTime_ = reported;
  arrived_ = offset + length;
  if (length == 0) {
    return;
  }
  largestReport_ = std::max(largestReport_, length);
  const std::optional<SendRecord> record = sendLog_.Find(offset, length);
  if (!record) {
    return;
  }
  // Measured from the start of the logged write, whose send time is used: a write at 1,000 and a
  // report of 200 bytes at 1,400 give 600.
  const std::uint64_t size = (offset - record->offset) + length;
  const std::int64_t late = history_.Record(size, record->sendTime, arrivalTime);
  const std::int64_t back = history_.BackDelay(arrivalTime, reported);

  // The time the piece took without its lateness and the back channel's extra delay; a sum
  // below 0 (clock noise) gives no sample.
  const std::int64_t took = SaturatingAdd(
      SaturatingAdd(SignedDifference(reported, record->sendTime), -std::max(late, -INT64_MAX)),
      -std::max(back, -INT64_MAX));
  if (took >= 0) {
    // Only rises between two calls of Start; a slower sample changes nothing.
    bandwidth_ = std::max(bandwidth_, BytesPerMicrosecond(size, static_cast<std::uint64_t>(took)));
  }

  const std::uint64_t held = BytesInTime(bandwidth_, history_.Latency());
  const std::uint64_t bestBytes = history_.BestForwardBytes();
  capacity_ = held > bestBytes ? std::max(held - bestBytes, kLeastCapacity) : kLeastCapacity;

  // Reports on the same write replace its penalty; it moves to pending_ only when a report on
  // another write comes, so a write reported in several pieces is charged once, with its latest
  // figure.
  if (record->offset != latenessRecord_) {
    pending_ += currentPenalty_;
    latenessRecord_ = record->offset;
  }
  currentPenalty_ = LatenessPenalty(size, late);
}

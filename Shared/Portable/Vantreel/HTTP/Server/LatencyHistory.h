#pragma once
#include <cstdint>
#include <vector>

// A send time and an arrival time (or, for the back channel, a peer's arrival stamp and the time
// its report came in). Both 0 is the empty pair.
struct TimePair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  bool IsEmpty() const noexcept { return first == 0 && second == 0; }
  friend bool operator==(const TimePair&, const TimePair&) = default;
};

// The lowest latencies seen in one dynamically throttled transfer, from which the policy tells how
// late a piece arrived, how long the back channel takes and the two-way latency. Pieces are
// grouped by size in buckets of 64 bytes (bucket i: pieces of at least i * 64 bytes counted from
// the start of their write); each bucket keeps the best pair of its size or more.
// A pair is better than a reference when the reference is empty, or when it is not empty and its
// latency (second - first) is lower than the reference's by at least a thousandth of the time
// between the two second times (signed 64-bit arithmetic, truncating division): a clock drift of
// up to 0.1 % between the peer and the relay does not count as a better latency.
// Threads: the service thread.
class LatencyHistory {
 public:
  static constexpr std::uint64_t kGranularity = 64;
  // The two-way latency while either direction is unknown: one hour.
  static constexpr std::uint64_t kUnknownLatency = 3'600'000'000;

  LatencyHistory();

  static bool IsBetter(const TimePair& pair, const TimePair& reference) noexcept;

  // Records that `size` bytes from the start of a write sent at `sendTime` had arrived at
  // `arrivalTime` and answers how much later than the best piece of at least that size they came
  // (never negative for a size that is not a whole number of buckets).
  std::int64_t Record(std::uint64_t size, std::uint64_t sendTime, std::uint64_t arrivalTime);
  // Records that a report stamped `arrivalTime` came in at `reportTime` and answers how much
  // longer it took than the best report so far.
  std::int64_t BackDelay(std::uint64_t arrivalTime, std::uint64_t reportTime);
  // The best forward latency plus the best back latency (the peer's clock offset cancels out), at
  // least 1; kUnknownLatency until both are known.
  std::uint64_t Latency() const noexcept;
  // The size recorded with the best forward pair.
  std::uint64_t BestForwardBytes() const noexcept { return bestForwardBytes_; }
  void Reset();

 private:
  TimePair bestBack_;
  TimePair bestForward_;
  std::uint64_t bestForwardBytes_ = 0;
  std::uint64_t furthestSize_ = 0;
  TimePair furthest_;
  std::vector<TimePair> buckets_;
};

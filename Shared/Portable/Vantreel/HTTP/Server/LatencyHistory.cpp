/*
 * Measures how late the pieces of a write arrive compared with the quickest seen so far, although
 * the two ends' clocks need not agree. Record files forward pairs by size and BackDelay keeps the
 * best report; both rank pairs with IsBetter, and Latency joins the best of each direction.
 * Subtractions run unsigned and are read as signed, so a clock offset cancels out.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/LatencyHistory.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleRates.h"

namespace {

constexpr std::size_t kReservedBuckets = 128;

// second - first of a pair, signed.
std::int64_t LatencyOf(const TimePair& pair) noexcept {
  return SignedDifference(pair.second, pair.first);
}

}  // namespace

// The buckets are reserved at the first record: every answer's sender holds a history, and only
// dynamically throttled ones record.
LatencyHistory::LatencyHistory() = default;

bool LatencyHistory::IsBetter(const TimePair& pair, const TimePair& reference) noexcept {
  if (reference.IsEmpty()) {
    return true;
  }
  if (pair.IsEmpty()) {
    return false;
  }
  const std::int64_t gain =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(LatencyOf(reference)) -
                                static_cast<std::uint64_t>(LatencyOf(pair)));
  // The margin is signed: for a pair that arrived 2,000,000 after the reference it is -2000, so
  // the newer pair wins even with a latency up to 2000 higher.
  return gain >= SignedDifference(reference.second, pair.second) / 1000;
}

std::int64_t LatencyHistory::Record(std::uint64_t size, std::uint64_t sendTime,
                                    std::uint64_t arrivalTime) {
  const TimePair pair{sendTime, arrivalTime};
  const std::uint64_t index = size / kGranularity;
  const bool partial = size % kGranularity != 0;
  if (buckets_.size() < index + 1) {
    if (buckets_.capacity() == 0) {
      buckets_.reserve(std::max<std::size_t>(kReservedBuckets, index + 1));
    }
    buckets_.resize(index + 1);
  }
  if (partial && size > furthestSize_) {
    furthestSize_ = size;
    furthest_ = pair;
  }
  if (IsBetter(pair, bestForward_)) {
    bestForward_ = pair;
    bestForwardBytes_ = size;
  }
  // A piece also counts for every smaller size, so the pair is carried down from its own bucket
  // until one holds a pair it does not beat.
  for (std::uint64_t i = index + 1; i-- > 0;) {
    if (!buckets_[i].IsEmpty() && !IsBetter(pair, buckets_[i])) {
      break;
    }
    buckets_[i] = pair;
  }
  if (size >= furthestSize_ && IsBetter(pair, furthest_)) {
    furthest_ = pair;
  }
  // A partial size is measured against the next whole bucket: 100 after a 200 uses bucket 2, which
  // the 200 filled on its way down. Where furthestSize_ does not reach that bucket, furthest_
  // serves.
  const TimePair* reference = &furthest_;
  if (!partial) {
    reference = &buckets_[index];
  } else if (index + 1 < buckets_.size() && (index + 1) * kGranularity <= furthestSize_) {
    reference = &buckets_[index + 1];
  }
  const std::int64_t lateness = static_cast<std::int64_t>(
      (arrivalTime - reference->second) - (sendTime - reference->first));
  return partial && lateness < 0 ? 0 : lateness;
}

std::int64_t LatencyHistory::BackDelay(std::uint64_t arrivalTime, std::uint64_t reportTime) {
  const TimePair pair{arrivalTime, reportTime};
  if (IsBetter(pair, bestBack_)) {
    bestBack_ = pair;
  }
  return static_cast<std::int64_t>((reportTime - bestBack_.second) -
                                   (arrivalTime - bestBack_.first));
}

std::uint64_t LatencyHistory::Latency() const noexcept {
  if (bestForward_.IsEmpty() || bestBack_.IsEmpty()) {
    return kUnknownLatency;
  }
  // (t1 - s0) - (a1 - a0) with the forward pair (s0, a0) and the back pair (a1, t1).
  const std::int64_t latency = static_cast<std::int64_t>(
      (bestBack_.second - bestForward_.first) - (bestBack_.first - bestForward_.second));
  return latency < 1 ? 1 : static_cast<std::uint64_t>(latency);
}

void LatencyHistory::Reset() {
  bestBack_ = {};
  bestForward_ = {};
  bestForwardBytes_ = 0;
  furthestSize_ = 0;
  furthest_ = {};
  buckets_.clear();
}

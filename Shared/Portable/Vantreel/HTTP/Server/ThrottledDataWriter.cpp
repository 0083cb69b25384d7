/*
 * Joins one sender's throttle to its inputs: back-channel bytes reach the policy through the
 * arrival maker, and each call of ApplyRates merges the request's rates with the server's shares
 * and sets policy and throttle from the result. A rate of 0 means no limit throughout the merging.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"

#include <algorithm>
#include <limits>

#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

// Bytes per second when no rate limits.
constexpr double kUnlimited = static_cast<double>(std::numeric_limits<std::uint64_t>::max());

// b when a is 0, a when b is 0, else the smaller.
std::uint64_t SmallerNonZero(std::uint64_t a, std::uint64_t b) noexcept {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}
double SmallerNonZero(double a, double b) noexcept {
  return a == 0.0 ? b : b == 0.0 ? a : std::min(a, b);
}

std::uint64_t Rate(std::int64_t bytesPerSecond) noexcept {
  return bytesPerSecond > 0 ? static_cast<std::uint64_t>(bytesPerSecond) : 0;
}

double PerMicrosecond(std::uint64_t bytesPerSecond) noexcept {
  return (bytesPerSecond == 0 ? kUnlimited : static_cast<double>(bytesPerSecond)) /
         kMicrosecondsPerSecond;
}

}  // namespace

// The maker and the throttle are both built on policy_, which must therefore stay declared before
// them.
ThrottledDataWriter::ThrottledDataWriter()
    : maker_(policy_),
      throttle_(kThrottleX, kHalfLife, kMinimumChunk, kMaximumChunk, kMinimumDelay,
                kShortDebtCeiling, policy_) {}

void ThrottledDataWriter::TakeBackChannel(ConstByteRange bytes, std::uint64_t now) {
  // The time is set before the bytes are handed on, so that it is in place when the maker reads
  // them.
  policy_.SetReportTime(now);
  maker_.Write(bytes.begin, bytes.end);
}

SenderRates ThrottledDataWriter::ApplyRates(const DownloadThrottleOptions& options, bool dynamic,
                                            const ThrottleShares& shares) {
  std::uint64_t requestRate = Rate(options.bytesPerSecond);
  if (requestRate != 0 && !options.group.IsEmpty()) {
    const auto group = shares.groups.find(options.group.Text());
    if (group != shares.groups.end() && group->second > 1) {
      // A request rate of 10,000 in a group of 3 senders becomes 3,333 for each; the bound of 1
      // keeps a tiny rate from becoming 0, which would lift the limit.
      requestRate = std::max<std::uint64_t>(requestRate / group->second, 1);
    }
  }
  SenderRates rates;
  rates.fixed = SmallerNonZero(shares.fixed, requestRate);
  rates.maximum = SmallerNonZero(shares.maximum, Rate(options.dynamic.maximumBytesPerSecond));
  rates.minimum = SmallerNonZero(shares.minimum, Rate(options.dynamic.minimumBytesPerSecond));
  // The request gives a percentage and the share is a fraction: 50 against a share of 0.2 compares
  // 0.5 with 0.2 and yields 0.2.
  rates.linkShare = SmallerNonZero(shares.percentage, options.dynamic.percentage / 100.0);
  throttle_.SetDynamic(dynamic);
  if (!dynamic) {
    policy_.SetMaxRate(PerMicrosecond(rates.fixed));
    return rates;
  }
  policy_.SetMaxRate(PerMicrosecond(rates.maximum));
  // Divided directly, not through PerMicrosecond, which would turn a minimum of 0 into the
  // unlimited rate.
  throttle_.SetMinimumRate(static_cast<double>(rates.minimum) / kMicrosecondsPerSecond);
  // Only the policy gets the corrected value; the rates returned keep the link share as computed.
  policy_.SetLinkShare(rates.linkShare <= 0.0 || rates.linkShare > 1.0 ? 1.0 : rates.linkShare);
  return rates;
}

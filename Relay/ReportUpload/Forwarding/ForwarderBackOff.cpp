/*
 * Derives the forwarders' retry delays from two settings, as pure arithmetic on microseconds. The
 * minimum delay and the give-up interval are worked out first, because the maximum delay is
 * bounded by both.
 */
#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"

#include <algorithm>

#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"

namespace {

constexpr std::int64_t kMaximumMinimumDelay = 300'000'000;       // 300 s
constexpr std::int64_t kMaximumGiveUpInterval = 86'400'000'000;  // 24 h

}  // namespace

// Compares with half the cap before doubling, so a huge setting cannot overflow: 10 s gives 20 s,
// 200 s gives 300 s.
std::int64_t ForwarderMinimumDelay(std::int64_t resultTimeLimit) noexcept {
  return resultTimeLimit > kMaximumMinimumDelay / 2 ? kMaximumMinimumDelay : 2 * resultTimeLimit;
}

// Same guard as above: 60 s gives 360 s, and a timeout past 4 h gives 24 h.
std::int64_t ForwarderGiveUpInterval(std::int64_t postTimeout) noexcept {
  return postTimeout > kMaximumGiveUpInterval / 6 ? kMaximumGiveUpInterval : 6 * postTimeout;
}

// With 20 s and 360 s, the larger of 100 s and 360 s is cut to 300 s; with 10 s and 60 s it stays
// 60 s.
std::int64_t ForwarderMaximumDelay(std::int64_t minimumDelay,
                                   std::int64_t giveUpInterval) noexcept {
  return std::max(minimumDelay, std::min(std::max(5 * minimumDelay, giveUpInterval),
                                         ForwarderBackOff::kMostRetryDelay));
}

ForwarderBackOff ForwarderBackOffOf(std::int64_t resultTimeLimit,
                                    std::int64_t postTimeout) noexcept {
  ForwarderBackOff backOff;
  backOff.minimumDelay = ForwarderMinimumDelay(resultTimeLimit);
  backOff.giveUpInterval = ForwarderGiveUpInterval(postTimeout);
  backOff.maximumDelay = ForwarderMaximumDelay(backOff.minimumDelay, backOff.giveUpInterval);
  backOff.interval = resultTimeLimit;
  return backOff;
}

ForwarderBackOff ForwarderBackOffOf(PostResultsForwardingSettings& settings) {
  const std::int64_t resultTimeLimit = settings.GetResultTimeLimit();
  return ForwarderBackOffOf(resultTimeLimit, settings.GetPostTimeout());
}

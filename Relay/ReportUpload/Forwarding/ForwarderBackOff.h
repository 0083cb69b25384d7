#pragma once
#include <cstdint>

class PostResultsForwardingSettings;

// How the roads that post to the parent on their own, the report forwarders (ForwarderLoop.h) and
// the upload manager, space their attempts (a RetrySchedule of these bounds,
// Platform/RetrySchedule.h), from the forwarders' settings ResultTimeLimit and PostTimeout; the run
// reads them once and hands the one schedule to all three. Durations are microseconds:
// - the minimum delay, min(2 x ResultTimeLimit, 300 s), a little above which the first retry
//   after a failure comes;
// - the give-up interval, min(6 x PostTimeout, 24 h), past which a forwarder says that the parent
//   has taken nothing (it gives nothing up);
// - the maximum delay, the larger of 5 x the minimum delay and the give-up interval but at most
//   kMostRetryDelay (5 minutes, and never below the minimum delay), to which the delays of a
//   failing streak grow, each with the schedule's jitter: a parent mended after a long outage is
//   tried again within 5 minutes;
// - the interval, ResultTimeLimit, between successful attempts.
// Threads: stateless.
struct ForwarderBackOff {
  static constexpr std::int64_t kMostRetryDelay = 300'000'000;

  std::int64_t minimumDelay = 0;
  std::int64_t giveUpInterval = 0;
  std::int64_t maximumDelay = 0;
  std::int64_t interval = 0;
};

std::int64_t ForwarderMinimumDelay(std::int64_t resultTimeLimit) noexcept;
std::int64_t ForwarderGiveUpInterval(std::int64_t postTimeout) noexcept;
std::int64_t ForwarderMaximumDelay(std::int64_t minimumDelay, std::int64_t giveUpInterval) noexcept;

ForwarderBackOff ForwarderBackOffOf(std::int64_t resultTimeLimit,
                                    std::int64_t postTimeout) noexcept;
// Reads each of the two settings once.
ForwarderBackOff ForwarderBackOffOf(PostResultsForwardingSettings& settings);

/*
 * Adds up one thread's tunnels and hands the sums to the usage database at intervals. A tunnel
 * counts as begun at once, but its bytes only when it ends.
 */
#include "Relay/EDRRelay/EDRUsageCounters.h"

#include "Relay/EDRRelay/UsageDB.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::uint64_t kFlushSeconds = 30;

std::uint64_t NowSeconds() {
  return static_cast<std::uint64_t>(CurrentClock().WallMicroseconds() / 1'000'000);
}

}  // namespace

EDRUsageCounters::EDRUsageCounters(UsageDB& usage, std::uint32_t thread)
    : usage_(usage), thread_(thread), lastFlush_(NowSeconds()) {}

void EDRUsageCounters::TunnelBegun() noexcept {
  ++active_;
  ++begun_;
}

void EDRUsageCounters::TunnelEnded(std::uint64_t bytesUpstream,
                                   std::uint64_t bytesDownstream) noexcept {
  if (active_ > 0) {
    --active_;
  }
  upstream_ += bytesUpstream;
  downstream_ += bytesDownstream;
}

void EDRUsageCounters::FlushIfDue() {
  // With lastFlush_ at 1000, a clock at 1029 waits and one at 1030 flushes.
  if (NowSeconds() - lastFlush_ >= kFlushSeconds) {
    Flush();
  }
}

void EDRUsageCounters::Flush() {
  usage_.Add(thread_, active_, begun_, upstream_, downstream_);
  // Cleared only once Add has returned: if it raises, the counts stay for the next flush.
  begun_ = 0;
  upstream_ = 0;
  downstream_ = 0;
  lastFlush_ = NowSeconds();
}

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LatencyHistory.h"
#include "Shared/Portable/Vantreel/HTTP/Server/SendLog.h"
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtPolicy.h"

// The charges of every response sender's throttle. Each write costs the time its bytes take at the
// effective rate: the maximum rate while no report has arrived, afterwards the smaller of the
// maximum rate and the link share of the largest bandwidth measured. A socket that takes less than
// it used to is charged for the shortfall. For a dynamic transfer the client reports on the same
// connection when each piece arrived (ArrivalTimeMaker calls this policy's ArrivalTimeReceiver
// side); from the reports the policy measures bandwidth, the two-way latency and the bytes the
// path holds, and charges penalties: lateness (once per write, the latest report's, when reports
// move on to the next write), fullness (too many bytes in transit) and stalling (no report for
// four two-way latencies). Without reports it is a fixed-rate limiter.
// Times are microseconds: `now` is the caller's monotonic reading; the arrival times are the
// peer's clock (wraps counted in). The peer's reports are outside input: nothing they hold can
// make the arithmetic overflow or a lookup leave its tables.
// Order of calls: Start (through the throttle), ResetArrivals (through the maker's Begin), then
// OnSent and OnArrival as writes and reports happen; SetMaxRate and SetLinkShare in any cycle.
// Before handing it back-channel bytes the caller sets the time they came in (SetReportTime),
// which the arrivals they hold are stamped with.
// Threads: the service thread.
class DynamicThrottlePolicy : public TimeDebtPolicy, public ArrivalTimeReceiver {
 public:
  // 1,024 bytes per second divided by 10: the lowest maximum rate.
  static constexpr double kLowestMaximumRate = 0.0001024;
  // The smallest capacity estimate in bytes.
  static constexpr std::uint64_t kLeastCapacity = 552;

  DynamicThrottlePolicy() = default;

  // Empties the send log and the history, takes `now` as the start, and sets the estimates to a
  // bandwidth of 1,024 bytes per second and a capacity of 2^30 bytes.
  void Start(std::uint64_t now) override;
  // The debts of a write: any pending lateness, stalling, the time of the bytes at the effective
  // rate, the socket's shortfall and fullness.
  TimeDebts OnSent(std::uint64_t now, std::uint32_t sent, std::uint32_t offered) override;
  void Finish() override {}

  // Forgets every report: largest report, arrived, lateness record and penalty, last arrival time.
  void ResetArrivals() noexcept;
  // `length` bytes from `offset` of the answer arrived at the peer's `arrivalTime`; the report came
  // in at `now`.
  void OnArrival(std::uint64_t offset, std::uint64_t length, std::uint64_t arrivalTime,
                 std::uint64_t now);

  // The ArrivalTimeReceiver side: Begin is ResetArrivals; Arrival is OnArrival with the wrap count
  // times 2^32 plus the time, reported at the time set last by SetReportTime.
  void Begin() override { ResetArrivals(); }
  void Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
               std::uint32_t wrapCount) override;
  void End() override {}
  void SetReportTime(std::uint64_t now) noexcept { reportTime_ = now; }

  // Bytes per microsecond, at least kLowestMaximumRate.
  void SetMaxRate(double bytesPerMicrosecond) noexcept;
  // The fraction of the bandwidth to use, held between 0.001 and 1.
  void SetLinkShare(double fraction) noexcept;
  double EffectiveRate() const noexcept;

  double MaxRate() const noexcept { return maxRate_; }
  double LinkShare() const noexcept { return linkShare_; }
  double BandwidthEstimate() const noexcept { return bandwidth_; }
  std::uint64_t CapacityEstimate() const noexcept { return capacity_; }
  std::uint64_t Latency() const noexcept { return history_.Latency(); }
  // The end offset of the latest report: the bytes known to have arrived.
  std::uint64_t Arrived() const noexcept { return arrived_; }

 private:
  bool HasArrivals() const noexcept { return arrived_ != 0; }
  // (capacity + largest report) * link share, whole bytes.
  std::uint64_t AllowedInTransit() const noexcept;
  // Half the time that the bytes in transit beyond the allowed ones take; 0 when within.
  std::int64_t OverfullTime(std::uint64_t inTransit) const noexcept;
  TimeDebts LatenessPenalty(std::uint64_t size, std::int64_t lateness) const noexcept;

  std::uint64_t startTime_ = 0;
  SendLog sendLog_;
  LatencyHistory history_;
  double linkShare_ = 1.0;
  double maxRate_ = 18446744073709551615.0 / 1'000'000.0;
  double bandwidth_ = 0.0;
  std::uint64_t capacity_ = 0;
  TimeDebts pending_;
  std::uint64_t largestReport_ = 0;
  std::uint64_t largestWrite_ = 0;
  std::uint64_t totalSent_ = 0;
  std::uint64_t arrived_ = 0;
  std::uint64_t latenessRecord_ = 0;
  TimeDebts currentPenalty_;
  std::uint64_t lastArrivalTime_ = 0;
  std::uint64_t lastSendTime_ = 0;
  std::uint64_t reportTime_ = 0;
};

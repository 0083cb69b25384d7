#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeMaker.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/Server/DynamicThrottlePolicy.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleShares.h"
#include "Shared/Portable/Vantreel/HTTP/Server/TimeDebtDataThrottle.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// The rates one cycle gave a sender, in bytes per second (0: none): the fixed rate (the request's
// in its group and the server's share), and the dynamic maximum, minimum and link share.
struct SenderRates {
  std::uint64_t fixed = 0;
  std::uint64_t maximum = 0;
  std::uint64_t minimum = 0;
  double linkShare = 0.0;
};

// The throttle of one response sender with what feeds it: the arrival maker that reads the
// client's back channel into the policy, the policy, and the time-debt throttle over it, built
// with the sender constants (x 10, a 15 s half-life, chunks of 2,048 to 1,048,576 bytes, at least
// 50 ms after a partial write, at most 10 s of short debt).
// Ownership: owns all three; not copied or moved (they point at each other). Threads: the service
// thread.
class ThrottledDataWriter {
 public:
  static constexpr double kThrottleX = 10.0;
  static constexpr std::uint64_t kHalfLife = 15'000'000;
  static constexpr std::uint32_t kMinimumChunk = 2'048;
  static constexpr std::uint32_t kMaximumChunk = 1'048'576;
  static constexpr std::uint64_t kMinimumDelay = 50'000;
  static constexpr std::uint64_t kShortDebtCeiling = 10'000'000;

  ThrottledDataWriter();
  ThrottledDataWriter(const ThrottledDataWriter&) = delete;
  ThrottledDataWriter& operator=(const ThrottledDataWriter&) = delete;

  TimeDebtDataThrottle& Throttle() noexcept { return throttle_; }
  DynamicThrottlePolicy& Policy() noexcept { return policy_; }
  // The receiver of the back channel's bytes.
  DataReceiver& BackChannel() noexcept { return maker_; }
  // Back-channel bytes that came in at `now`, handed to the maker.
  void TakeBackChannel(ConstByteRange bytes, std::uint64_t now);

  // Sets this cycle's rates from the request's wishes and the server's shares:
  // - the request's own rate, divided among the senders of its group (at least 1 byte per
  //   second), and the fixed share give the fixed rate (the smaller of the two that are not 0);
  // - a dynamic sender's maximum, minimum and link share come the same way from the dynamic
  //   shares and the request's dynamic values; a link share outside (0, 1] counts as 1;
  // - a plain sender's maximum rate is the fixed rate; its minimum rate and link share stay.
  // A rate of 0 means none (the policy's maximum becomes unlimited; it is never below
  // DynamicThrottlePolicy::kLowestMaximumRate). The throttle is dynamic exactly when `dynamic`
  // holds. Answers the rates computed.
  SenderRates ApplyRates(const DownloadThrottleOptions& options, bool dynamic,
                  const ThrottleShares& shares);

 private:
  DynamicThrottlePolicy policy_;
  ArrivalTimeMaker maker_;
  TimeDebtDataThrottle throttle_;
};

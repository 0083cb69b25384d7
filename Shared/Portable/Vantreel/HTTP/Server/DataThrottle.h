#pragma once
#include <cstdint>

// What a response sender asks its throttle: how many bytes it may write next (the allowance) and
// from when (the next send time), and what a write achieved. Times are readings of the monotonic
// microsecond clock that the caller passes in; a throttle never reads a clock itself.
// Order of calls: Start once, then NextSendTime and Allowance before each write attempt and OnSent
// after it (also after one that wrote nothing), Finish once at the end.
// Threads: the service thread only.
class DataThrottle {
 public:
  virtual ~DataThrottle() = default;
  // A transfer begins at `now`.
  virtual void Start(std::uint64_t now) = 0;
  // The time from which the next write may happen.
  virtual std::uint64_t NextSendTime() const = 0;
  // The number of bytes the next write may take; never 0 between Start and Finish.
  virtual std::uint32_t Allowance() const = 0;
  // A write at `now` took `sent` of the `offered` bytes.
  virtual void OnSent(std::uint64_t now, std::uint32_t sent, std::uint32_t offered) = 0;
  // The transfer ends.
  virtual void Finish() = 0;
};

#pragma once
#include <cstdint>

class Event;

// The time of the task scheduler: a monotonic clock in microseconds and a wait on the scheduler's
// stop event until a deadline of that clock. The relay's clock is the system's monotonic clock, so
// setting the wall clock back delays no task; tests give a clock they advance themselves.
// Threads: any thread.
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  // The current reading, microseconds; only differences mean anything.
  virtual std::int64_t Now() = 0;
  // Waits until the stop event is set (true; also when it is set once the deadline has passed) or
  // the clock reaches the deadline (false).
  virtual bool WaitUntil(const Event& stop, std::int64_t deadline) = 0;

  // The system's monotonic clock (MonotonicMicroseconds).
  static SchedulerClock& System();
};

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// A manual-reset event, made clear: once Set it stays set until Reset, and every waiter returns
// while it is set, so one Set of the stop event releases every loop at once and keeps them
// released. Time-outs are microseconds (Time.h): 0 and negative values poll, kNoTimeLimit waits
// without limit, anything else waits its whole milliseconds (TimeoutToMilliseconds). Not copied;
// shared by reference (a const one for those that only wait), and it must outlive its waiters.
// Failing calls raise Windows::Error.
// Threads: any thread may set, reset and wait at any time; of a Set and a Reset that race, the
// later wins.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event is set before the time-out passes. Waits on the process's clock.
  bool Wait(std::int64_t timeoutMicroseconds) const;
  // True when the event is set before the clock's monotonic `deadline` passes (Clock::kNoDeadline
  // never does); a deadline that has passed polls.
  bool WaitUntil(std::int64_t deadline, Clock& clock = CurrentClock()) const {
    return clock.WaitUntil(descriptor_.Get(), deadline);
  }
  // The first of the two events that is set (the first when both are), or null when the time-out
  // passes first.
  static const Event* WaitAny(const Event& first, const Event& second,
                              std::int64_t timeoutMicroseconds);

  // The descriptor beneath, for WaitForObjectsChecked beside sockets and change watchers: readable
  // while the event is set. Never read from it or close it.
  int Descriptor() const noexcept { return descriptor_.Get(); }

 private:
  HandleHolder descriptor_;
};

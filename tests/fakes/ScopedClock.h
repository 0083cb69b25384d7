#pragma once
#include "Shared/Portable/Vantreel/Time/Clock.h"

// Installs a clock (a FakeClock) as the process's clock while it lives; the clock installed before
// comes back at the end, also when the test fails on the way. The clock must outlive the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : previous_(InstallClockForTest(&clock)) {}
  ~ScopedClock() { InstallClockForTest(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

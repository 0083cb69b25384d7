#pragma once
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/ScopedOverride.h"

// Installs a clock (a FakeClock) as the process's clock while it lives; the clock installed before
// comes back at the end, also when the test fails on the way. The clock must outlive the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : installed_(&InstallClockForTest, &clock) {}

 private:
  ScopedOverride<Clock*> installed_;
};

#include "Shared/Portable/Vantreel/Scheduler/SchedulerClock.h"

#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

class MonotonicSchedulerClock : public SchedulerClock {
 public:
  std::int64_t Now() override { return MonotonicMicroseconds(); }

  bool WaitUntil(const Event& stop, std::int64_t deadline) override {
    for (;;) {
      const std::int64_t remaining = deadline - Now();
      if (remaining <= 0) {
        return stop.Wait(0);
      }
      // Waits count whole milliseconds: round up, so the last part of a wait does not spin.
      if (stop.Wait(remaining + 999)) {
        return true;
      }
    }
  }
};

}  // namespace

SchedulerClock& SchedulerClock::System() {
  static MonotonicSchedulerClock clock;
  return clock;
}

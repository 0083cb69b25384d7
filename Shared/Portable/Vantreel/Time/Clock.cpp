#include "Shared/Portable/Vantreel/Time/Clock.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

std::int64_t ReadSystemClock(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kMicrosecondsPerSecond + now.tv_nsec / 1000;
}

class SystemClock : public Clock {
 public:
  std::int64_t WallMicroseconds() override { return ReadSystemClock(CLOCK_REALTIME); }
  std::int64_t MonotonicMicroseconds() override { return ReadSystemClock(CLOCK_MONOTONIC); }

  int PollUntil(pollfd* polls, std::size_t count, std::int64_t deadline) override {
    for (;;) {
      timespec span{};
      const timespec* limit = nullptr;
      if (deadline != kNoDeadline) {
        std::int64_t remaining = deadline - MonotonicMicroseconds();
        if (remaining < 0) {
          remaining = 0;
        }
        span.tv_sec = static_cast<time_t>(remaining / kMicrosecondsPerSecond);
        span.tv_nsec = static_cast<long>(remaining % kMicrosecondsPerSecond * 1000);
        limit = &span;
      }
      // ppoll, since poll's int milliseconds cannot carry the longest finite wait.
      const int ready = ppoll(polls, count, limit, nullptr);
      if (ready > 0) {
        return ready;
      }
      if (ready < 0 && errno != EINTR) {
        RaiseLastWindowsError();
      }
      if (ready == 0 && (limit == nullptr || (span.tv_sec == 0 && span.tv_nsec == 0) ||
                         MonotonicMicroseconds() >= deadline)) {
        return 0;
      }
    }
  }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

bool Clock::WaitUntil(int descriptor, std::int64_t deadline) {
  pollfd poll{};
  poll.fd = descriptor;
  poll.events = POLLIN;
  return PollUntil(&poll, 1, deadline) > 0;
}

void Clock::SleepUntil(std::int64_t deadline) { PollUntil(nullptr, 0, deadline); }

void Clock::Sleep(std::int64_t microseconds) {
  if (microseconds > 0) {
    SleepUntil(DeadlineAfter(microseconds));
  }
}

std::int64_t Clock::DeadlineAfter(std::int64_t microseconds) {
  const std::int64_t now = MonotonicMicroseconds();
  if (microseconds <= 0) {
    return now;
  }
  return microseconds >= kNoDeadline - now ? kNoDeadline : now + microseconds;
}

Clock& Clock::System() {
  static SystemClock* const clock = new SystemClock;  // never destroyed: waits may end at exit
  return *clock;
}

Clock& CurrentClock() noexcept {
  Clock* const clock = installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : Clock::System();
}

Clock* InstallClockForTest(Clock* clock) noexcept {
  return installed.exchange(clock, std::memory_order_acq_rel);
}

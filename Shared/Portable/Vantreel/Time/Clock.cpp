#include "Shared/Portable/Vantreel/Time/Clock.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

// What is left until the deadline, never negative.
timespec Remaining(std::int64_t deadline, std::int64_t now) noexcept {
  const std::int64_t remaining = deadline > now ? deadline - now : 0;
  timespec span{};
  span.tv_sec = static_cast<time_t>(remaining / kMicrosecondsPerSecond);
  span.tv_nsec = static_cast<long>(remaining % kMicrosecondsPerSecond * 1000);
  return span;
}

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
    // ppoll, since poll's int milliseconds cannot carry the longest finite wait.
    return WaitUntilDeadline(
        deadline, [&](const timespec* limit) { return ppoll(polls, count, limit, nullptr); });
  }

  int EpollUntil(int epoll, epoll_event* events, int capacity, std::int64_t deadline) override {
    return WaitUntilDeadline(deadline, [&](const timespec* limit) {
      const int ready = epoll_pwait2(epoll, events, capacity, limit, nullptr);
      if (ready >= 0 || errno != ENOSYS) {
        return ready;
      }
      // Before Linux 5.11: milliseconds, rounded up so that no deadline comes early.
      const std::int64_t milliseconds =
          limit == nullptr ? -1 : limit->tv_sec * 1000 + (limit->tv_nsec + 999'999) / 1'000'000;
      return epoll_wait(epoll, events, capacity,
                        static_cast<int>(std::min<std::int64_t>(milliseconds, 1 << 30)));
    });
  }

 private:
  // Calls `wait` with what is left until the deadline (null: no limit) until it finds something,
  // fails other than by a signal (raised), or the deadline has passed (0).
  template <class Wait>
  int WaitUntilDeadline(std::int64_t deadline, Wait&& wait) {
    for (;;) {
      timespec span{};
      const timespec* limit = nullptr;
      if (deadline != kNoDeadline) {
        span = Remaining(deadline, MonotonicMicroseconds());
        limit = &span;
      }
      const int ready = wait(limit);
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

int Clock::EpollUntil(int epoll, epoll_event* events, int capacity, std::int64_t deadline) {
  for (;;) {
    if (!WaitUntil(epoll, deadline)) {
      return 0;
    }
    const int ready = epoll_wait(epoll, events, capacity, 0);
    if (ready > 0) {
      return ready;
    }
    if (ready < 0 && errno != EINTR) {
      RaiseLastWindowsError();
    }
    // The event went before it was taken (a level that fell): wait again, or end at the deadline.
    if (MonotonicMicroseconds() >= deadline) {
      return 0;
    }
  }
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

#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

struct pollfd;
struct epoll_event;

// The relay's one source of time: the wall clock (dates, ages, comparisons with file times), the
// monotonic clock (intervals, time-outs, back-offs and schedules, which no change of the wall clock
// moves), and waits that end at a deadline of the monotonic clock or when a descriptor becomes
// ready (an Event's descriptor, a socket, a pipe). Every component reads and waits through
// CurrentClock(), or through a clock it was given; nothing else reads the system's clocks, so a
// test that installs a fake decides when every time-out, pause and schedule comes due.
// Deadlines are readings of MonotonicMicroseconds(); kNoDeadline never comes.
// Threads: any thread; every implementation is thread-safe.
class Clock {
 public:
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

  virtual ~Clock() = default;

  // Microseconds since 1970-01-01 00:00 UTC, with their fraction.
  virtual std::int64_t WallMicroseconds() = 0;
  // A monotonic reading in microseconds; only differences between readings mean anything.
  virtual std::int64_t MonotonicMicroseconds() = 0;
  // Polls the `count` descriptors (poll(2): each entry's fd and events set, revents filled in)
  // until one of them reports an event or the monotonic clock reaches `deadline`. Answers the
  // number of entries with events, or 0 once the deadline has passed; a deadline that has passed
  // already polls once. With no descriptors it only waits for the deadline. A signal does not end
  // the wait; any other failure raises Windows::Error with errno.
  virtual int PollUntil(pollfd* polls, std::size_t count, std::int64_t deadline) = 0;
  // Waits on the epoll instance `epoll` (epoll_wait(2): at most `capacity` events filled in) until
  // it reports an event or the monotonic clock reaches `deadline`; answers the events found, 0 once
  // the deadline has passed, as PollUntil does. Base: PollUntil on the instance's descriptor, then
  // an epoll_wait that does not wait (two calls); the system's clock waits in one.
  virtual int EpollUntil(int epoll, epoll_event* events, int capacity, std::int64_t deadline);

  // True when the descriptor is readable, or hung up, before the deadline passes (an Event's
  // descriptor is readable while the event is set); false once the deadline has passed.
  bool WaitUntil(int descriptor, std::int64_t deadline);
  // Returns once the monotonic clock has reached the deadline.
  void SleepUntil(std::int64_t deadline);
  // Returns once `microseconds` have passed on the monotonic clock; 0 or less returns at once.
  void Sleep(std::int64_t microseconds);
  // The deadline `microseconds` from now: kNoDeadline for kNoTimeLimit (Time.h) or a sum beyond
  // the clock's range; now for 0 or less.
  std::int64_t DeadlineAfter(std::int64_t microseconds);

  // The system's clocks (CLOCK_REALTIME, CLOCK_MONOTONIC), ppoll(2) and epoll_pwait2(2).
  static Clock& System();
};

// The clock of the process: the system's, unless a test has installed another.
Clock& CurrentClock() noexcept;
// Installs `clock` for the whole process and answers the one installed before (null for the
// system's); null brings the system's back. The clock must outlive its installation and every wait
// begun on it. Tests hold a guard that installs the earlier one again; production code never calls
// this.
Clock* InstallClockForTest(Clock* clock) noexcept;

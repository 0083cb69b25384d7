#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// A clock that moves only when the test moves it, for every component that reads or waits on a
// Clock: hand it to the component, or install it for the process with a ScopedClock.
// Waits: a wait whose descriptors become ready ends at once, as on the system's clock; a wait for
// a deadline ends when Advance, AdvanceTo or RunNext reach it, never by itself. Threads that wait
// are counted, so a test waits until the component under test is parked in the clock
// (WaitUntilWaiting, WaitForWaiters) and every step is taken in a known state, without sleeps.
// With SetAdvanceOnWait(true), a wait that finds nothing ready moves the clock to its deadline at
// once instead: for code that pauses on the test's own thread (retry pauses).
// Every wait for a deadline later than now is recorded with its length (WaitLengths).
// Ownership: must outlive its installation and every wait begun on it. Threads: any thread.
class FakeClock : public Clock {
 public:
  // 2021-01-01 00:00 UTC, and a monotonic start far from 0.
  static constexpr std::int64_t kDefaultWallMicroseconds = 1'609'459'200 * kMicrosecondsPerSecond;
  static constexpr std::int64_t kDefaultMonotonicMicroseconds = 1'000 * kMicrosecondsPerSecond;

  explicit FakeClock(std::int64_t wallMicroseconds = kDefaultWallMicroseconds,
                     std::int64_t monotonicMicroseconds = kDefaultMonotonicMicroseconds);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::int64_t WallMicroseconds() override;
  std::int64_t MonotonicMicroseconds() override;
  int PollUntil(pollfd* polls, std::size_t count, std::int64_t deadline) override;

  // Moves both clocks forward and wakes every wait whose deadline is reached.
  void Advance(std::int64_t microseconds);
  // Moves both clocks so that the monotonic one reads `monotonicMicroseconds` (never back).
  void AdvanceTo(std::int64_t monotonicMicroseconds);
  // Sets the wall clock alone, forward or back, as an administrator or a time service would.
  void SetWall(std::int64_t wallMicroseconds);
  // Waits until a thread waits in the clock, then moves the clock to the earliest deadline any
  // thread waits for. Fails the test when no thread waited within a minute, or none waits for a
  // deadline.
  void RunNext();

  // Waits (at most a minute of real time) until some thread waits in the clock; answers the
  // earliest deadline waited for (kNoDeadline for waits without one), or -1 when none came.
  std::int64_t WaitUntilWaiting();
  // Waits (at most a minute of real time) until `count` threads wait in the clock (deadlines or
  // kNoDeadline), or until `orDone` (looked at every millisecond, under the clock's lock: it must
  // not call the clock) answers true; false when neither came.
  bool WaitForWaiters(std::size_t count, const std::function<bool()>& orDone = {});
  // The threads that wait in the clock now.
  std::size_t Waiters();

  // Turned on, every wait for a deadline ends at once, moving the clock to its deadline; the clock
  // moves at once past the deadlines of the threads that wait already.
  void SetAdvanceOnWait(bool advance);
  // Called, outside the clock's lock and on the waiting thread, at the start of every recorded
  // wait with the number of recorded waits so far, so that a test can change the world between
  // two attempts of a retried operation.
  void OnWait(std::function<void(std::size_t waits)> action);
  // The length of every recorded wait, in order.
  std::vector<std::int64_t> WaitLengths();

 private:
  struct Waiter;

  void AdvanceLocked(std::int64_t microseconds);

  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t wall_;
  std::int64_t monotonic_;
  bool advanceOnWait_ = false;
  std::function<void(std::size_t)> onWait_;
  std::vector<std::int64_t> waitLengths_;
  std::list<Waiter*> waiters_;
};

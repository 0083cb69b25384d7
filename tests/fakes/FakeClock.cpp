/*
 * Keeps a wall and a monotonic time as plain numbers and lets threads block in real ppoll calls
 * until a descriptor is ready or the test moves the time far enough. PollUntil first checks the
 * descriptors, then puts an entry with an eventfd into waiters_ and sleeps. Advance, AdvanceTo,
 * RunNext and SetAdvanceOnWait end up in AdvanceLocked, which writes to the eventfds of the
 * deadlines reached. One mutex guards the times, the entries and the settings, and changed_ tells
 * the test's threads when the entries change.
 */
#include "tests/fakes/FakeClock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

constexpr auto kLongestTestWait = std::chrono::minutes(1);

// One poll of the descriptors without waiting.
int PollNow(pollfd* polls, std::size_t count) {
  if (count == 0) {
    return 0;
  }
  // A zero timespec makes ppoll return at once; a null pointer here would block without limit.
  const timespec zero{};
  return CheckWindowsResult(RetryOnInterrupt([&] { return ppoll(polls, count, &zero, nullptr); }));
}

}  // namespace

// A thread blocked in PollUntil: woken through its eventfd when the clock reaches its deadline.
struct FakeClock::Waiter {
  std::int64_t deadline;
  HandleHolder wake;
  // Read and written under lock_: true means AdvanceLocked has already taken this entry out of
  // waiters_.
  bool woken = false;
};

FakeClock::FakeClock(std::int64_t wallMicroseconds, std::int64_t monotonicMicroseconds)
    : wall_(wallMicroseconds), monotonic_(monotonicMicroseconds) {}

std::int64_t FakeClock::WallMicroseconds() {
  const std::lock_guard<std::mutex> hold(lock_);
  return wall_;
}

std::int64_t FakeClock::MonotonicMicroseconds() {
  const std::lock_guard<std::mutex> hold(lock_);
  return monotonic_;
}

int FakeClock::PollUntil(pollfd* polls, std::size_t count, std::int64_t deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  if (deadline != kNoDeadline && deadline > monotonic_) {
    waitLengths_.push_back(deadline - monotonic_);
    if (onWait_) {
      // Copied and called unlocked, so the action may itself advance the clock or replace onWait_
      // without a deadlock.
      const std::function<void(std::size_t)> action = onWait_;
      const std::size_t waits = waitLengths_.size();
      hold.unlock();
      action(waits);
      hold.lock();
    }
  }
  hold.unlock();
  if (const int ready = PollNow(polls, count)) {
    return ready;
  }
  hold.lock();
  // Checked again under the lock, since the action or another thread may have moved the clock
  // meanwhile. Descriptors were polled first, so one that is ready wins over a deadline already
  // past.
  if (deadline <= monotonic_) {
    return 0;
  }
  if (advanceOnWait_ && deadline != kNoDeadline) {
    AdvanceLocked(deadline - monotonic_);
    return 0;
  }
  // The entry lives on this thread's stack, and waiters_ holds only its address, so it has to
  // leave the list before this call returns.
  Waiter waiter{deadline, HandleHolder(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))};
  if (waiter.wake.IsEmpty()) {
    RaiseLastWindowsError();
  }
  waiters_.push_back(&waiter);
  const auto registered = std::prev(waiters_.end());
  changed_.notify_all();
  hold.unlock();

  std::vector<pollfd> all(polls, polls + count);
  all.push_back(pollfd{waiter.wake.Get(), POLLIN, 0});
  const int ready =
      RetryOnInterrupt([&] { return ppoll(all.data(), all.size(), nullptr, nullptr); });
  // Saved before the lock and the notification, which may change errno.
  const int error = errno;

  hold.lock();
  // A woken entry is already erased, and erasing it twice would be undefined. Otherwise the list
  // iterator is still valid, whatever other entries came or went.
  if (!waiter.woken) {
    waiters_.erase(registered);
  }
  changed_.notify_all();
  hold.unlock();
  RaiseWindowsError(ready < 0 ? static_cast<std::uint32_t>(error) : 0);
  // The eventfd, last in the copy, is not counted: a wake by the clock alone answers 0, like a
  // timeout, while one ready descriptor together with that wake answers 1.
  int withEvents = 0;
  for (std::size_t i = 0; i < count; ++i) {
    polls[i].revents = all[i].revents;
    withEvents += all[i].revents != 0 ? 1 : 0;
  }
  return withEvents;
}

void FakeClock::Advance(std::int64_t microseconds) {
  const std::lock_guard<std::mutex> hold(lock_);
  AdvanceLocked(microseconds);
}

void FakeClock::AdvanceTo(std::int64_t monotonicMicroseconds) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (monotonicMicroseconds > monotonic_) {
    AdvanceLocked(monotonicMicroseconds - monotonic_);
  }
}

// Wakes nobody, because deadlines are compared with the monotonic time.
void FakeClock::SetWall(std::int64_t wallMicroseconds) {
  const std::lock_guard<std::mutex> hold(lock_);
  wall_ = wallMicroseconds;
}

void FakeClock::RunNext() {
  const std::int64_t deadline = WaitUntilWaiting();
  if (deadline < 0 || deadline == kNoDeadline) {
    ADD_FAILURE() << "no thread waited for a deadline of the fake clock";
    return;
  }
  AdvanceTo(deadline);
}

std::int64_t FakeClock::WaitUntilWaiting() {
  std::unique_lock<std::mutex> hold(lock_);
  std::int64_t earliest = -1;
  changed_.wait_for(hold, kLongestTestWait, [&] {
    earliest = -1;
    for (const Waiter* waiter : waiters_) {
      if (earliest < 0 || waiter->deadline < earliest) {
        earliest = waiter->deadline;
      }
    }
    return earliest >= 0;
  });
  return earliest;
}

bool FakeClock::WaitForWaiters(std::size_t count, const std::function<bool()>& orDone) {
  // The limit runs on the system's clock, as this one may stand still for the whole wait.
  Clock& real = Clock::System();
  const std::int64_t giveUp = real.DeadlineAfter(
      std::chrono::duration_cast<std::chrono::microseconds>(kLongestTestWait).count());
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (waiters_.size() >= count || (orDone && orDone())) {
      return true;
    }
    if (real.MonotonicMicroseconds() >= giveUp) {
      return false;
    }
    // What orDone looks at is not announced through the clock: look again every millisecond.
    changed_.wait_for(hold, std::chrono::milliseconds(orDone ? 1 : 100));
  }
}

std::size_t FakeClock::Waiters() {
  const std::lock_guard<std::mutex> hold(lock_);
  return waiters_.size();
}

void FakeClock::SetAdvanceOnWait(bool advance) {
  const std::lock_guard<std::mutex> hold(lock_);
  advanceOnWait_ = advance;
  // With the time at 1000 and waits until 1500 and 3000, the clock moves by 2000 and both threads
  // wake.
  std::int64_t latest = monotonic_;
  for (const Waiter* waiter : waiters_) {
    if (waiter->deadline != kNoDeadline && waiter->deadline > latest) {
      latest = waiter->deadline;
    }
  }
  if (advance && latest > monotonic_) {
    AdvanceLocked(latest - monotonic_);
  }
}

void FakeClock::OnWait(std::function<void(std::size_t)> action) {
  const std::lock_guard<std::mutex> hold(lock_);
  onWait_ = std::move(action);
}

std::vector<std::int64_t> FakeClock::WaitLengths() {
  const std::lock_guard<std::mutex> hold(lock_);
  return waitLengths_;
}

void FakeClock::AdvanceLocked(std::int64_t microseconds) {
  wall_ += microseconds;
  monotonic_ += microseconds;
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    if ((*waiter)->deadline <= monotonic_) {
      const std::uint64_t one = 1;
      // An eventfd write of 1 cannot fail while the count is far from its limit.
      [[maybe_unused]] const ssize_t written = write((*waiter)->wake.Get(), &one, sizeof one);
      (*waiter)->woken = true;
      // Erased here and not by the woken thread, so a following RunNext or Waiters no longer sees
      // a wait that has ended.
      waiter = waiters_.erase(waiter);
    } else {
      ++waiter;
    }
  }
  changed_.notify_all();
}

#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr std::int64_t kLongestFiniteWait = 0xFFFFFFFE;
constexpr std::size_t kFewDescriptors = 8;

std::int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

timespec MillisecondsToTimespec(std::int64_t milliseconds) {
  timespec span{};
  span.tv_sec = static_cast<time_t>(milliseconds / 1000);
  span.tv_nsec = static_cast<long>(milliseconds % 1000 * 1'000'000);
  return span;
}

// Takes the set state of an auto-reset event; false when another waiter took it first.
bool ConsumeEvent(int event) {
  std::uint64_t count = 0;
  if (read(event, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    return true;
  }
  if (errno == EAGAIN) {
    return false;
  }
  RaiseLastWindowsError();
  return false;
}

// The wait of every overload; `objectAt(i)` is the i-th of `count` objects.
template <class ObjectAt>
std::uint32_t Wait(std::size_t count, ObjectAt objectAt, std::uint32_t milliseconds) {
  if (count == 0) {
    RaiseWindowsError(EINVAL);  // a wait on nothing could only time out, or never return
  }
  // Stop checks poll one event per block of every transfer: small waits allocate nothing.
  pollfd fewPolls[kFewDescriptors];
  std::vector<pollfd> manyPolls;
  pollfd* polls = fewPolls;
  if (count > kFewDescriptors) {
    manyPolls.resize(count);
    polls = manyPolls.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    polls[i].fd = objectAt(i).descriptor;
    polls[i].events = POLLIN;
    polls[i].revents = 0;
  }
  const bool infinite = milliseconds == kInfiniteWait;
  const std::int64_t deadline = infinite ? 0 : MonotonicMilliseconds() + milliseconds;
  for (;;) {
    // ppoll, since poll's int milliseconds cannot carry the longest finite wait.
    std::int64_t remaining = 0;
    if (!infinite) {
      remaining = deadline - MonotonicMilliseconds();
      if (remaining < 0) {
        remaining = 0;
      }
    }
    const timespec span = MillisecondsToTimespec(remaining);
    const int ready = ppoll(polls, count, infinite ? nullptr : &span, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseLastWindowsError();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const short events = polls[i].revents;
      if ((events & POLLNVAL) != 0) {
        RaiseWindowsError(EBADF);
      }
      if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          (!objectAt(i).isAutoResetEvent || ConsumeEvent(polls[i].fd))) {
        return kWaitObject0 + static_cast<std::uint32_t>(i);
      }
    }
    if (!infinite && remaining == 0) {
      return kWaitTimeout;
    }
  }
}

}  // namespace

std::uint32_t TimeoutToMilliseconds(std::int64_t microseconds) noexcept {
  if (microseconds == kNoTimeLimit) {
    return kInfiniteWait;
  }
  const std::int64_t milliseconds = microseconds / 1000;
  if (milliseconds < 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(milliseconds < kLongestFiniteWait ? milliseconds
                                                                      : kLongestFiniteWait);
}

EventHandle CreateEventChecked(bool manualReset, bool initiallySet) {
  return EventHandle(
      HandleHolder(CheckWindowsResult(eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK))),
      manualReset);
}

void SetEventChecked(int event) {
  const std::uint64_t one = 1;
  CheckWindowsResult(write(event, &one, sizeof one));
}

void ResetEventChecked(int event) {
  std::uint64_t count = 0;
  if (read(event, &count, sizeof count) < 0 && errno != EAGAIN) {
    RaiseLastWindowsError();
  }
}

std::uint32_t WaitForObjectChecked(WaitObject object, std::uint32_t milliseconds) {
  return WaitForObjectsChecked(std::span<const WaitObject>(&object, 1), milliseconds);
}

std::uint32_t WaitForObjectsChecked(std::span<const WaitObject> objects,
                                    std::uint32_t milliseconds) {
  return Wait(
      objects.size(), [&](std::size_t i) { return objects[i]; }, milliseconds);
}

std::uint32_t WaitForObjectsChecked(std::span<const int> descriptors, std::uint32_t milliseconds) {
  return Wait(
      descriptors.size(), [&](std::size_t i) { return WaitObject(descriptors[i]); }, milliseconds);
}

/*
 * Makes events out of eventfd counters and waits for them, or for other descriptors, in one poll
 * loop. An event is set while its counter is above zero: setting adds one, and resetting or
 * consuming reads the counter back to zero. The waiting overloads all end in the template Wait,
 * which differs between them only in how it fetches the i-th object.
 */
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr std::int64_t kLongestFiniteWait = 0xFFFFFFFE;
constexpr std::size_t kFewDescriptors = 8;

// Takes the set state of an auto-reset event; false when another waiter took it first.
bool ConsumeEvent(int event) {
  // One read returns the whole count and clears it, so several sets before a wait release a single
  // waiter. The descriptor is non-blocking: a count already at zero gives EAGAIN instead of a
  // hang.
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
  Clock& clock = CurrentClock();
  // Fixed once before the loop, so going round again after losing an event doesn't lengthen the
  // wait. The product is 64-bit because 4,294,967,294 ms times 1,000 doesn't fit in 32 bits.
  const std::int64_t deadline = milliseconds == kInfiniteWait
                                    ? Clock::kNoDeadline
                                    : clock.DeadlineAfter(std::int64_t{milliseconds} * 1000);
  for (;;) {
    if (clock.PollUntil(polls, count, deadline) == 0) {
      return kWaitTimeout;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const short events = polls[i].revents;
      // poll reports a closed descriptor here rather than by failing. Objects are checked in index
      // order, so a ready one before it is returned first.
      if ((events & POLLNVAL) != 0) {
        RaiseWindowsError(EBADF);
      }
      if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          (!objectAt(i).isAutoResetEvent || ConsumeEvent(polls[i].fd))) {
        return kWaitObject0 + static_cast<std::uint32_t>(i);
      }
    }
    // Another waiter took the auto-reset events that were ready: wait on until the deadline.
  }
}

}  // namespace

std::uint32_t TimeoutToMilliseconds(std::int64_t microseconds) noexcept {
  if (microseconds == kNoTimeLimit) {
    return kInfiniteWait;
  }
  // Division comes before the sign check: -999,999 gives -999 and then 0, and 1,999 gives 1.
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
  // EAGAIN means the event was already clear, which counts as success.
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

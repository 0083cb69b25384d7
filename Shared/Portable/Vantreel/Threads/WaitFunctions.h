#pragma once
#include <cstdint>
#include <span>
#include <utility>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// Waits on descriptors and the eventfd events beneath Event, for code that waits on events, sockets
// and change watchers together. A descriptor is ready when it is readable (or has hung up or has an
// error). What a descriptor is travels with it in a WaitObject: nothing process-wide remembers
// descriptor numbers, so a number that is closed and reused (by a socket, a pipe) is never taken
// for what it was. Time-outs here are milliseconds; kInfiniteWait waits without limit. Every
// failing call raises Windows::Error with errno. Threads: any thread.

inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;
// The result of a wait that found its first descriptor ready; kWaitObject0 + i for the i-th.
inline constexpr std::uint32_t kWaitObject0 = 0;
// The result of a wait whose time-out passed.
inline constexpr std::uint32_t kWaitTimeout = 0x102;

// A microsecond time-out as milliseconds: the largest value (kNoTimeLimit) gives kInfiniteWait;
// otherwise the microseconds divided by 1,000 towards zero, negative results 0 (a poll) and results
// above 4,294,967,294 cut to 4,294,967,294, so that a finite time-out never waits for ever.
std::uint32_t TimeoutToMilliseconds(std::int64_t microseconds) noexcept;

// What a wait is given: a descriptor, and whether it is an auto-reset event, which the wait that
// returns it consumes (reads its count). Anything else (a manual-reset event, a socket, a pipe, a
// change watcher, a pidfd) is only polled, never read.
struct WaitObject {
  // A plain descriptor.
  WaitObject(int plainDescriptor) noexcept : descriptor(plainDescriptor) {}  // NOLINT: implicit
  WaitObject(int eventDescriptor, bool autoReset) noexcept
      : descriptor(eventDescriptor), isAutoResetEvent(autoReset) {}

  int descriptor;
  bool isAutoResetEvent = false;
};

// An event made by CreateEventChecked: the owner of its eventfd, which knows its kind and hands it
// to the waits with the descriptor. Moved, never copied.
class EventHandle {
 public:
  EventHandle() noexcept = default;
  EventHandle(HandleHolder descriptor, bool manualReset) noexcept
      : descriptor_(std::move(descriptor)), manualReset_(manualReset) {}

  int Get() const noexcept { return descriptor_.Get(); }
  bool IsManualReset() const noexcept { return manualReset_; }
  // The event as a wait takes it.
  WaitObject Waitable() const noexcept { return WaitObject(descriptor_.Get(), !manualReset_); }
  // Gives up ownership without closing; the handle is empty afterwards.
  int Release() noexcept { return descriptor_.Release(); }

 private:
  HandleHolder descriptor_;
  bool manualReset_ = true;
};

// A new event (an eventfd, close-on-exec). A manual-reset event stays set until it is reset; one
// that is not manual-reset is reset by the wait that returns it, so only one waiter sees each set.
EventHandle CreateEventChecked(bool manualReset, bool initiallySet);
void SetEventChecked(int event);
void ResetEventChecked(int event);

// Waits until the object is ready or the time-out passes: kWaitObject0 or kWaitTimeout.
std::uint32_t WaitForObjectChecked(WaitObject object, std::uint32_t milliseconds);
// Waits until any of the objects is ready or the time-out passes: kWaitObject0 plus the index of
// the first ready one, or kWaitTimeout. A closed or invalid descriptor raises Windows::Error
// (EBADF). There is no wait for all of them.
std::uint32_t WaitForObjectsChecked(std::span<const WaitObject> objects,
                                    std::uint32_t milliseconds);
// The same for plain descriptors only.
std::uint32_t WaitForObjectsChecked(std::span<const int> descriptors, std::uint32_t milliseconds);

#pragma once
#include <cstdint>
#include <span>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

// Waits on descriptors and the eventfd events beneath Event, for code that waits on events, sockets
// and change watchers together. A descriptor is ready when it is readable (or has hung up or has an
// error). Time-outs here are milliseconds; kInfiniteWait waits without limit. Every failing call
// raises Windows::Error with errno. Threads: any thread.

inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;
// The result of a wait that found its first descriptor ready; kWaitObject0 + i for the i-th.
inline constexpr std::uint32_t kWaitObject0 = 0;
// The result of a wait whose time-out passed.
inline constexpr std::uint32_t kWaitTimeout = 0x102;

// A microsecond time-out as milliseconds: the largest value (kNoTimeLimit) gives kInfiniteWait;
// otherwise the microseconds divided by 1,000 towards zero, negative results 0 (a poll) and results
// above 4,294,967,294 cut to 4,294,967,294, so that a finite time-out never waits for ever.
std::uint32_t TimeoutToMilliseconds(std::int64_t microseconds) noexcept;

// A new event (an eventfd, close-on-exec). A manual-reset event stays set until it is reset; one
// that is not manual-reset is reset by the wait that returns it, so only one waiter sees each set.
HandleHolder CreateEventChecked(bool manualReset, bool initiallySet);
void SetEventChecked(int event);
void ResetEventChecked(int event);

// Waits until the descriptor is ready or the time-out passes: kWaitObject0 or kWaitTimeout.
std::uint32_t WaitForObjectChecked(int descriptor, std::uint32_t milliseconds);
// Waits until any of the descriptors is ready or the time-out passes: kWaitObject0 plus the index
// of the first ready descriptor, or kWaitTimeout. A closed or invalid descriptor raises
// Windows::Error (EBADF). There is no wait for all of them.
std::uint32_t WaitForObjectsChecked(std::span<const int> descriptors, std::uint32_t milliseconds);

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// What the JSON bodies that the relay reads at once may make it hold together, in bytes: each
// body's inflated text and the tree built of it, kValueBytes a value (JSONBodyShare). One budget
// serves the plug-ins that read JSON bodies ("mailbox-request", "notify", "relay-status"), so
// that a crowd of bodies, each within its own limits, holds no more than the budget's capacity.
// A body takes its bytes in blocks of kBlockBytes as it grows. A body that holds none yet waits up
// to the budget's wait for its first block; a body that holds some and cannot grow raises
// JSONBodyBudgetSpent at once and so gives back what it held: no body ever waits while holding,
// and the bodies that got further finish.
// Once every share is given back after bodies that held kBurstBytes or more in all since the last
// time, the heap that they freed is given back to the system (GiveFreedHeapBack; the process's
// heap arenas are bounded by FixHeapThresholds), so the relay shrinks to what it held before.
// Waits end at a deadline of CurrentClock(). Ownership: outlives the plug-ins that share it and
// their request threads. Threads: any; one lock guards the count.
class JSONBodyBudget {
 public:
  static constexpr std::uint64_t kBlockBytes = 16 * 1024;
  // The heap that a value of the tree takes: the value, its shared count and its slot in its
  // container, measured on the densest trees (arrays of small integers).
  static constexpr std::uint64_t kValueBytes = 96;
  static constexpr std::uint64_t kBurstBytes = 16 << 20;
  // The relay's budget: some five bodies at the largest kJSONRequestLimits allows, or thousands
  // of the sizes that child relays and the parent send.
  static constexpr std::uint64_t kRelayCapacityBytes = 64 << 20;
  static constexpr std::int64_t kRelayWait = 2'000'000;

  JSONBodyBudget(std::uint64_t capacityBytes, std::int64_t waitMicroseconds);
  JSONBodyBudget(const JSONBodyBudget&) = delete;
  JSONBodyBudget& operator=(const JSONBodyBudget&) = delete;

  // The bytes that the shares hold now.
  std::uint64_t HeldBytes();
  // How many times the heap was given back.
  std::uint64_t HeapReturnsForTest();

 private:
  friend class JSONBodyShare;
  // Takes the bytes when the budget has room for them, waiting for room up to the wait when
  // `mayWait`; false when it has none.
  bool Take(std::uint64_t bytes, bool mayWait);
  void Give(std::uint64_t bytes) noexcept;

  const std::uint64_t capacityBytes_;
  const std::int64_t waitMicroseconds_;
  // Set by every Give, reset under the lock by a taker that found no room, so that no Give after
  // that is missed.
  Event given_;
  Mutex lock_;  // guards the three below
  std::uint64_t heldBytes_ = 0;
  // Given back since the heap was last given back.
  std::uint64_t givenBytes_ = 0;
  std::uint64_t heapReturns_ = 0;
};

// One body's part of a budget, held while the body is read and its tree lives: declared before the
// tree's holder, so that the tree is freed before the share goes.
// Threads: the request's thread.
class JSONBodyShare {
 public:
  explicit JSONBodyShare(JSONBodyBudget& budget) noexcept : budget_(budget) {}
  JSONBodyShare(const JSONBodyShare&) = delete;
  JSONBodyShare& operator=(const JSONBodyShare&) = delete;
  ~JSONBodyShare();

  // Counts `bytes` more that the body holds, taking blocks of the budget as they are needed:
  // raises JSONBodyBudgetSpent (Errors.h) when the budget has no room for them.
  void Charge(std::uint64_t bytes) {
    usedBytes_ += bytes;
    if (usedBytes_ > grantedBytes_) {
      Grow();
    }
  }

 private:
  void Grow();

  JSONBodyBudget& budget_;
  std::uint64_t usedBytes_ = 0;
  std::uint64_t grantedBytes_ = 0;
};

#pragma once
#include <cstdint>
#include <set>

#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// What the JSON bodies that the relay reads at once may make it hold together, in bytes: each
// body's inflated text and the tree built of it, kValueBytes a value (JSONBodyShare). One budget
// serves the plug-ins that read JSON bodies ("mailbox-request", "notify", "relay-status"), so
// that a crowd of bodies, each within its own limits, holds no more than the budget's capacity.
// A body takes its bytes in blocks of kBlockBytes as it grows. A body that holds none yet waits up
// to the budget's wait for its first block. A body that holds some and cannot grow raises
// JSONBodyBudgetSpent at once and so gives back what it held, unless it is the eldest holder (the
// first of those holding now to have got its first block): that one alone waits, up to the
// budget's wait, and while it waits no other body takes a byte, so the others that grow give
// theirs back and it finishes. Only one body ever waits while holding, so no two wait on each
// other, and a crowd that fills the budget always lets its eldest through.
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
  // Takes `bytes` more for the share of `ticket` (0: a share that holds nothing yet, which gets
  // its ticket here), waiting for room as the class says; false when there is none.
  bool Take(std::uint64_t bytes, std::uint64_t& ticket);
  // Gives back all that the share of `ticket` held.
  void Give(std::uint64_t bytes, std::uint64_t ticket) noexcept;

  const std::uint64_t capacityBytes_;
  const std::int64_t waitMicroseconds_;
  // Set by every Give, reset under the lock by a taker that found no room, so that no Give after
  // that is missed: given_ by newcomers, which all wait on one condition, eldestGiven_ by the
  // eldest alone, so that a newcomer's reset never hides a Give from the eldest.
  Event given_;
  Event eldestGiven_;
  Mutex lock_;  // guards the six below
  std::uint64_t heldBytes_ = 0;
  // The tickets of the shares holding bytes, in the order they got their first block.
  std::set<std::uint64_t> holders_;
  std::uint64_t lastTicket_ = 0;
  // Set while the eldest holder waits for room.
  bool eldestWaits_ = false;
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
  std::uint64_t ticket_ = 0;
};

#pragma once
#include <atomic>
#include <memory>

#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class Event;

// How a request learns that a ledger took back one of its holds while it works (HoldLedger.h): the
// ledger ends it from the taker's thread (End, with the failure that ledger's take-back raises),
// and the request raises that failure at its next read or wait (RaiseWhenEnded), so that it is
// answered as a refusal of that resource is answered and gives back all it held. A request waiting
// for its client polls Descriptor beside its socket, so that the end wakes it at once. The first
// End wins; the signal is never reset.
// The descriptor is made at its first use, on the request's thread, so that a request that never
// waits costs none. Ownership: owned by the request's record, which outlives every hold opened
// with it. Threads: End and IsEnded any; Descriptor and RaiseWhenEnded the request's.
class HoldEndSignal {
 public:
  // Raises the failure of a take-back (never returns).
  using Raise = void (*)();

  HoldEndSignal() noexcept;
  ~HoldEndSignal();
  HoldEndSignal(const HoldEndSignal&) = delete;
  HoldEndSignal& operator=(const HoldEndSignal&) = delete;

  // Ends the request with `raise`'s failure, unless an earlier End did; wakes its wait.
  void End(Raise raise) noexcept;
  bool IsEnded() const noexcept { return raise_.load(std::memory_order_acquire) != nullptr; }
  // Raises the failure it was ended with; nothing while it was not.
  void RaiseWhenEnded() const;
  // Readable once ended; made at the first call (raises what making an Event raises).
  int Descriptor();

 private:
  std::atomic<Raise> raise_{nullptr};
  Mutex lock_;  // guards event_
  std::unique_ptr<Event> event_;
};

// The failure of a hold taken back that names no other: HoldEnded (Errors.h).
[[noreturn]] void RaiseHoldEnded();

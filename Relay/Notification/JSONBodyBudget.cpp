#include "Relay/Notification/JSONBodyBudget.h"

#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

JSONBodyBudget::JSONBodyBudget(std::uint64_t capacityBytes, std::int64_t waitMicroseconds)
    : capacityBytes_(capacityBytes), waitMicroseconds_(waitMicroseconds) {}

std::uint64_t JSONBodyBudget::HeldBytes() {
  const CriticalSectionLock hold(lock_);
  return heldBytes_;
}

std::uint64_t JSONBodyBudget::HeapReturnsForTest() {
  const CriticalSectionLock hold(lock_);
  return heapReturns_;
}

bool JSONBodyBudget::Take(std::uint64_t bytes, std::uint64_t& ticket) {
  const std::int64_t deadline = CurrentClock().DeadlineAfter(waitMicroseconds_);
  bool waiting = false;  // this share is the eldest, waiting
  for (;;) {
    {
      const CriticalSectionLock hold(lock_);
      const bool eldest = ticket != 0 && ticket == *holders_.begin();
      if (bytes > capacityBytes_) {
        return false;
      }
      if ((eldest || !eldestWaits_) && bytes <= capacityBytes_ - heldBytes_) {
        if (ticket == 0) {
          ticket = ++lastTicket_;
          holders_.insert(ticket);
        }
        heldBytes_ += bytes;
        if (waiting) {
          eldestWaits_ = false;
          given_.Set();  // newcomers waiting on the eldest go on
        }
        return true;
      }
      // A holder that is not the eldest gives way; so does an eldest that holds all there is held.
      if (ticket != 0 && (!eldest || holders_.size() == 1)) {
        return false;
      }
      if (eldest) {
        eldestWaits_ = true;
        waiting = true;
        eldestGiven_.Reset();
      } else {
        given_.Reset();
      }
    }
    if (!(waiting ? eldestGiven_ : given_).WaitUntil(deadline)) {
      if (waiting) {
        const CriticalSectionLock hold(lock_);
        eldestWaits_ = false;
        given_.Set();
      }
      return false;
    }
  }
}

void JSONBodyBudget::Give(std::uint64_t bytes, std::uint64_t ticket) noexcept {
  bool burstOver = false;
  {
    const CriticalSectionLock hold(lock_);
    heldBytes_ -= bytes;
    givenBytes_ += bytes;
    holders_.erase(ticket);
    if (heldBytes_ == 0 && givenBytes_ >= kBurstBytes) {
      burstOver = true;
      givenBytes_ = 0;
      ++heapReturns_;
    }
    given_.Set();
    eldestGiven_.Set();
  }
  if (burstOver) {
    GiveFreedHeapBack();
  }
}

JSONBodyShare::~JSONBodyShare() {
  if (grantedBytes_ != 0) {
    budget_.Give(grantedBytes_, ticket_);
  }
}

void JSONBodyShare::Grow() {
  const std::uint64_t missing = usedBytes_ - grantedBytes_;
  const std::uint64_t blocks =
      (missing + JSONBodyBudget::kBlockBytes - 1) / JSONBodyBudget::kBlockBytes;
  const std::uint64_t bytes = blocks * JSONBodyBudget::kBlockBytes;
  if (!budget_.Take(bytes, ticket_)) {
    throw JSONBodyBudgetSpent();
  }
  grantedBytes_ += bytes;
}

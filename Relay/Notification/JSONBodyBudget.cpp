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

bool JSONBodyBudget::Take(std::uint64_t bytes, bool mayWait) {
  const std::int64_t deadline = mayWait ? CurrentClock().DeadlineAfter(waitMicroseconds_) : 0;
  for (;;) {
    {
      const CriticalSectionLock hold(lock_);
      if (bytes <= capacityBytes_ - heldBytes_) {
        heldBytes_ += bytes;
        return true;
      }
      if (!mayWait || bytes > capacityBytes_) {
        return false;
      }
      given_.Reset();
    }
    if (!given_.WaitUntil(deadline)) {
      return false;
    }
  }
}

void JSONBodyBudget::Give(std::uint64_t bytes) noexcept {
  bool burstOver = false;
  {
    const CriticalSectionLock hold(lock_);
    heldBytes_ -= bytes;
    givenBytes_ += bytes;
    if (heldBytes_ == 0 && givenBytes_ >= kBurstBytes) {
      burstOver = true;
      givenBytes_ = 0;
      ++heapReturns_;
    }
    given_.Set();
  }
  if (burstOver) {
    GiveFreedHeapBack();
  }
}

JSONBodyShare::~JSONBodyShare() {
  if (grantedBytes_ != 0) {
    budget_.Give(grantedBytes_);
  }
}

void JSONBodyShare::Grow() {
  const std::uint64_t missing = usedBytes_ - grantedBytes_;
  const std::uint64_t blocks =
      (missing + JSONBodyBudget::kBlockBytes - 1) / JSONBodyBudget::kBlockBytes;
  const std::uint64_t bytes = blocks * JSONBodyBudget::kBlockBytes;
  // Only a body that holds nothing waits: one that holds a share and waited could wait on others
  // that wait on it.
  if (!budget_.Take(bytes, grantedBytes_ == 0)) {
    throw JSONBodyBudgetSpent();
  }
  grantedBytes_ += bytes;
}

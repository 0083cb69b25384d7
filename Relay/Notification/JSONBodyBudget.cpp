#include "Relay/Notification/JSONBodyBudget.h"

#include <algorithm>

#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

JSONBodyBudget::JSONBodyBudget(std::uint64_t capacityBytes, std::int64_t waitMicroseconds,
                               std::uint64_t addressShareBytes)
    : capacityBytes_(capacityBytes),
      waitMicroseconds_(waitMicroseconds),
      addressShareBytes_(std::min(addressShareBytes, capacityBytes)) {}

std::uint64_t JSONBodyBudget::HeldBytes() {
  const CriticalSectionLock hold(lock_);
  return heldBytes_;
}

std::uint64_t JSONBodyBudget::HeapReturnsForTest() {
  const CriticalSectionLock hold(lock_);
  return heapReturns_;
}

bool JSONBodyBudget::Take(std::uint64_t bytes, std::uint64_t& ticket,
                          const ClientAddressKey& client) {
  const std::int64_t deadline = CurrentClock().DeadlineAfter(waitMicroseconds_);
  Wait waiting = Wait::kNone;
  for (;;) {
    Event* wakeUp = nullptr;
    {
      const CriticalSectionLock hold(lock_);
      std::unique_ptr<AddressHolding>& entry = addresses_[client];
      if (entry == nullptr) {
        entry = std::make_unique<AddressHolding>();
      }
      AddressHolding& address = *entry;
      const bool eldest = ticket != 0 && ticket == *holders_.begin();
      const bool addressEldest = ticket != 0 && ticket == *address.holders.begin();
      const bool budgetRoom = (eldest || !eldestWaits_) && bytes <= capacityBytes_ - heldBytes_;
      const bool addressRoom =
          (addressEldest || !address.eldestWaits) && bytes <= addressShareBytes_ - address.bytes;
      if (budgetRoom && addressRoom) {
        if (ticket == 0) {
          ticket = ++lastTicket_;
          holders_.insert(ticket);
          address.holders.insert(ticket);
        }
        heldBytes_ += bytes;
        address.bytes += bytes;
        EndWaitLocked(waiting, client);
        return true;
      }
      // What never fits is refused at once. Under the limit that is short, a holder that is not
      // its eldest gives way, and so does an eldest that holds all there is held under it.
      Wait wanted = Wait::kNewcomer;
      if (bytes > capacityBytes_ || bytes > addressShareBytes_) {
        wanted = Wait::kNone;
      } else if (ticket != 0 && !budgetRoom) {
        wanted = eldest && holders_.size() > 1 ? Wait::kEldest : Wait::kNone;
      } else if (ticket != 0) {
        wanted = addressEldest && address.holders.size() > 1 ? Wait::kAddressEldest : Wait::kNone;
      }
      if (waiting != wanted) {
        EndWaitLocked(waiting, client);
        waiting = wanted;
      }
      switch (waiting) {
        case Wait::kNone:
          ForgetWhenIdleLocked(client);
          return false;
        case Wait::kNewcomer:
          given_.Reset();
          wakeUp = &given_;
          break;
        case Wait::kEldest:
          eldestWaits_ = true;
          eldestGiven_.Reset();
          wakeUp = &eldestGiven_;
          break;
        case Wait::kAddressEldest:
          address.eldestWaits = true;
          address.eldestGiven.Reset();
          wakeUp = &address.eldestGiven;
          break;
      }
    }
    // Only a newcomer's wait may see its address forgotten meanwhile: an eldest holds bytes.
    if (!wakeUp->WaitUntil(deadline)) {
      const CriticalSectionLock hold(lock_);
      EndWaitLocked(waiting, client);
      ForgetWhenIdleLocked(client);
      return false;
    }
  }
}

void JSONBodyBudget::EndWaitLocked(Wait waiting, const ClientAddressKey& client) noexcept {
  if (waiting == Wait::kEldest) {
    eldestWaits_ = false;
    given_.Set();  // newcomers waiting on the eldest go on
  } else if (waiting == Wait::kAddressEldest) {
    addresses_.at(client)->eldestWaits = false;
    given_.Set();
  }
}

void JSONBodyBudget::ForgetWhenIdleLocked(const ClientAddressKey& client) noexcept {
  const auto found = addresses_.find(client);
  if (found != addresses_.end() && found->second->holders.empty()) {
    addresses_.erase(found);
  }
}

void JSONBodyBudget::Give(std::uint64_t bytes, std::uint64_t ticket,
                          const ClientAddressKey& client) noexcept {
  bool burstOver = false;
  {
    const CriticalSectionLock hold(lock_);
    heldBytes_ -= bytes;
    givenBytes_ += bytes;
    holders_.erase(ticket);
    AddressHolding& address = *addresses_.at(client);
    address.bytes -= bytes;
    address.holders.erase(ticket);
    address.eldestGiven.Set();
    ForgetWhenIdleLocked(client);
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
    budget_.Give(grantedBytes_, ticket_, client_);
  }
}

void JSONBodyShare::Grow() {
  const std::uint64_t missing = usedBytes_ - grantedBytes_;
  const std::uint64_t blocks =
      (missing + JSONBodyBudget::kBlockBytes - 1) / JSONBodyBudget::kBlockBytes;
  const std::uint64_t bytes = blocks * JSONBodyBudget::kBlockBytes;
  if (!budget_.Take(bytes, ticket_, client_)) {
    throw JSONBodyBudgetSpent();
  }
  grantedBytes_ += bytes;
}

/*
 * Meters the memory of JSON bodies being read. A JSONBodyShare counts what its body uses and asks
 * Take for whole blocks; Take grants them, waits or refuses, and the share's destructor returns
 * everything through Give, which wakes the waiters. The ledger, the sets of holders and the going
 * bytes change together under one lock, while the waiting itself is done outside it.
 */
#include "Relay/Notification/JSONBodyBudget.h"

#include <algorithm>
#include <vector>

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
  return HeldLocked();
}

std::uint64_t JSONBodyBudget::HeapReturnsForTest() {
  const CriticalSectionLock hold(lock_);
  return heapReturns_;
}

bool JSONBodyBudget::Take(std::uint64_t bytes, HoldLedger::HoldId& hold,
                          const ClientAddressKey& client, HoldEndSignal* end) {
  // Fixed once, so being woken without finding room does not lengthen the wait.
  const std::int64_t deadline = CurrentClock().DeadlineAfter(waitMicroseconds_);
  Wait waiting = Wait::kNone;
  // Remembers that bodies were already taken back for this call, so a later round that is still
  // short waits for their bytes instead of ending more bodies.
  bool tookBack = false;
  for (;;) {
    Event* wakeUp = nullptr;
    {
      const CriticalSectionLock lock(lock_);
      // Looked up again in each round, since the entry may have been dropped while a newcomer
      // waited.
      std::unique_ptr<AddressHolding>& entry = addresses_[client];
      if (entry == nullptr) {
        entry = std::make_unique<AddressHolding>();
      }
      AddressHolding& address = *entry;
      if (hold != 0 && ledger_.WasTakenBack(hold)) {
        // Taken back for another address's body: it gives all back instead.
        EndWaitLocked(waiting, client);
        return false;
      }
      const bool eldest = hold != 0 && hold == EldestLocked(holders_);
      const bool addressEldest = hold != 0 && hold == EldestLocked(address.holders);
      // Bytes still held by bodies taken back are no room: with a capacity of 64 MiB and 1 MiB
      // going, the ledger is judged against 63 MiB.
      const bool budgetRoom =
          (eldest || !eldestWaits_) && bytes <= ledger_.FreeRoom(capacityBytes_ - goingBytes_);
      // Every grant passed this test, so an address never holds more than its share and the
      // unsigned subtraction cannot wrap.
      const bool addressRoom = (addressEldest || !address.eldestWaits) &&
                               bytes <= addressShareBytes_ - ledger_.HeldBy(client);
      if (budgetRoom && addressRoom) {
        if (hold == 0) {
          hold = ledger_.Open(client, end);
          holders_.insert(hold);
          address.holders.insert(hold);
        }
        ledger_.AddSpare(hold, bytes);
        ledger_.NoteUseful(hold);
        EndWaitLocked(waiting, client);
        return true;
      }
      // What never fits is refused at once. Short of the capacity while no eldest waits, a body
      // takes back what the ledger lets it and waits for it. Under the limit that is short, a
      // holder that is not its eldest gives way, and so does an eldest that holds all there is
      // held under it.
      Wait wanted = Wait::kNewcomer;
      if (bytes > capacityBytes_ || bytes > addressShareBytes_) {
        wanted = Wait::kNone;
      } else if (!budgetRoom && addressRoom && !eldestWaits_ &&
                 (tookBack || (tookBack = TakeBackLocked(bytes, client)))) {
        wanted = Wait::kNewcomer;
      } else if (hold != 0 && !budgetRoom) {
        // An eldest that is the only holder has nobody whose bytes could come back, so waiting
        // would be useless and it is refused.
        wanted = eldest && holders_.size() > 1 ? Wait::kEldest : Wait::kNone;
      } else if (hold != 0) {
        wanted = addressEldest && address.holders.size() > 1 ? Wait::kAddressEldest : Wait::kNone;
      }
      // Leaving one kind of wait for another must lower the flag of the first, or the bodies it
      // stopped would stay stopped.
      if (waiting != wanted) {
        EndWaitLocked(waiting, client);
        waiting = wanted;
      }
      switch (waiting) {
        case Wait::kNone:
          ForgetWhenIdleLocked(client);
          said_.Refused(client, "the budget or its address's share has no room for its body");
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
      const CriticalSectionLock lock(lock_);
      EndWaitLocked(waiting, client);
      ForgetWhenIdleLocked(client);
      said_.Refused(client, "no room came for its body within the budget's wait");
      return false;
    }
  }
}

HoldLedger::HoldId JSONBodyBudget::EldestLocked(
    const std::set<HoldLedger::HoldId>& holders) const noexcept {
  // The set runs in ascending order, so the first hold not taken back is the eldest; 0 is the
  // value of a share without a hold.
  for (const HoldLedger::HoldId hold : holders) {
    if (!ledger_.WasTakenBack(hold)) {
      return hold;
    }
  }
  return 0;
}

bool JSONBodyBudget::TakeBackLocked(std::uint64_t bytes, const ClientAddressKey& client) noexcept {
  // An exception counts as nothing to take back, and the caller goes on to wait or be refused.
  try {
    // What the bodies taken back still hold is no room for anyone until they gave it back.
    const HoldLedger::Plan plan =
        ledger_.Judge(client, bytes, capacityBytes_ - goingBytes_, HoldLedger::Admission::kNow);
    return ledger_.Carry(plan, [&](HoldLedger::HoldId victim, std::uint64_t units) noexcept {
      // The ledger gives its bytes back at once; the budget counts them until the body gave back.
      goingBytes_ += units;
      said_.TakenBack(ledger_.AddressOf(victim), client, "a JSON body", units, "bytes");
    });
  } catch (const std::exception&) {
    return false;
  }
}

// The other two kinds raised no flag, so there is nothing to undo for them.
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
  // Other newcomers of the address may still be waiting: they wait on given_, not on this entry,
  // and make a new one in their next round.
  if (found != addresses_.end() && found->second->holders.empty()) {
    addresses_.erase(found);
  }
}

void JSONBodyBudget::Give(HoldLedger::HoldId hold, const ClientAddressKey& client,
                          std::uint64_t grantedBytes) noexcept {
  bool burstOver = false;
  {
    const CriticalSectionLock lock(lock_);
    givenBytes_ += grantedBytes;
    // Asked before the hold is closed. A body taken back with 48 KiB had them moved from the
    // ledger to goingBytes_, which left the held total unchanged; only here do they leave it.
    if (ledger_.WasTakenBack(hold)) {
      goingBytes_ -= std::min(goingBytes_, grantedBytes);
    }
    ledger_.Close(hold);
    holders_.erase(hold);
    AddressHolding& address = *addresses_.at(client);
    address.holders.erase(hold);
    // Set before the address may be forgotten, as that destroys the event.
    address.eldestGiven.Set();
    ForgetWhenIdleLocked(client);
    // Both conditions are needed: 64 bodies of 256 KiB reach the 16 MiB, but the heap is returned
    // only when the last of them has gone.
    if (HeldLocked() == 0 && givenBytes_ >= kBurstBytes) {
      burstOver = true;
      givenBytes_ = 0;
      ++heapReturns_;
    }
    given_.Set();
    eldestGiven_.Set();
  }
  // Done after the lock is released, so other bodies need not wait for the heap's return.
  if (burstOver) {
    GiveFreedHeapBack();
  }
}

void JSONBodyBudget::NoteUseful(HoldLedger::HoldId hold) noexcept {
  const CriticalSectionLock lock(lock_);
  ledger_.NoteUseful(hold);
}

bool JSONBodyBudget::WasTakenBack(HoldLedger::HoldId hold) noexcept {
  const CriticalSectionLock lock(lock_);
  return ledger_.WasTakenBack(hold);
}

// Creation counts as the first growth, so a body that never delivers any text also ends after the
// useful window.
JSONBodyShare::JSONBodyShare(JSONBodyBudget& budget, const IPAddress& client,
                             HoldEndSignal* end) noexcept
    : budget_(budget),
      client_(ClientAddressKey::Of(client)),
      end_(end),
      lastGrowth_(CurrentClock().MonotonicMicroseconds()),
      lastNoted_(lastGrowth_) {}

JSONBodyShare::~JSONBodyShare() {
  // Without a hold no block was ever granted, and there is nothing to return.
  if (hold_ != 0) {
    budget_.Give(hold_, client_, grantedBytes_);
  }
}

void JSONBodyShare::NoteGrowth() noexcept {
  lastGrowth_ = CurrentClock().MonotonicMicroseconds();
  // Growth is passed on at most every half second, which spares the budget's lock when text comes
  // in small pieces.
  if (hold_ != 0 && lastGrowth_ - lastNoted_ >= kNoteInterval) {
    lastNoted_ = lastGrowth_;
    budget_.NoteUseful(hold_);
  }
}

bool JSONBodyShare::IsEnded() noexcept {
  return CurrentClock().MonotonicMicroseconds() - lastGrowth_ >= HoldLedger::kUsefulWindow ||
         (hold_ != 0 && budget_.WasTakenBack(hold_));
}

void JSONBodyShare::Grow() {
  // Rounds up to whole blocks: with 40,000 bytes used and 16,384 granted, 23,616 are missing,
  // which takes two blocks, 32,768 bytes, and brings the grant to 49,152.
  const std::uint64_t missing = usedBytes_ - grantedBytes_;
  const std::uint64_t blocks =
      (missing + JSONBodyBudget::kBlockBytes - 1) / JSONBodyBudget::kBlockBytes;
  const std::uint64_t bytes = blocks * JSONBodyBudget::kBlockBytes;
  if (!budget_.Take(bytes, hold_, client_, end_)) {
    throw JSONBodyBudgetSpent();
  }
  // Raised only after Take succeeded, so the destructor gives back exactly what was granted.
  grantedBytes_ += bytes;
}

/*
 * Keeps the same bytes per hold, per address and in total. Add raises all three, and Lower, which
 * Use, Remove and Reclaim go through, brings them down together. Entries that reach zero are
 * erased, so an unknown hold simply reads as having nothing left.
 */
#include "Relay/ReportUpload/AddressShares.h"

#include <algorithm>

AddressShares::HoldId AddressShares::Add(const ClientAddressKey& client, std::uint64_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  // Counted up before use, so the first hold is 1 and 0 stays free for none.
  const HoldId hold = ++lastHold_;
  holds_.emplace(hold, Hold{client, bytes});
  perAddress_[client] += bytes;
  total_ += bytes;
  return hold;
}

std::uint64_t AddressShares::Ahead(HoldId hold) const noexcept {
  const auto found = holds_.find(hold);
  return found == holds_.end() ? 0 : found->second.ahead;
}

std::uint64_t AddressShares::Use(HoldId hold, std::uint64_t bytes) noexcept {
  const auto found = holds_.find(hold);
  if (found == holds_.end()) {
    return 0;
  }
  const std::uint64_t used = std::min(bytes, found->second.ahead);
  Lower(found, used);
  return used;
}

void AddressShares::Remove(HoldId hold) noexcept {
  const auto found = holds_.find(hold);
  if (found != holds_.end()) {
    Lower(found, found->second.ahead);
  }
}

std::uint64_t AddressShares::AheadOf(const ClientAddressKey& client) const noexcept {
  const auto found = perAddress_.find(client);
  return found == perAddress_.end() ? 0 : found->second;
}

std::uint64_t AddressShares::Reclaim(const ClientAddressKey& client, std::uint64_t asked,
                                     std::uint64_t needed) {
  const std::uint64_t askerWouldHold = AheadOf(client) + asked;
  std::uint64_t taken = 0;
  while (taken < needed) {
    auto largest = perAddress_.end();
    for (auto address = perAddress_.begin(); address != perAddress_.end(); ++address) {
      if (address->first != client &&
          (largest == perAddress_.end() || address->second > largest->second)) {
        largest = address;
      }
    }
    // An equal share is left alone: an asker with 10 bytes ahead that asks 20 would hold 30, so an
    // address with 30 keeps its holds and one with 31 loses its largest.
    if (largest == perAddress_.end() || largest->second <= askerWouldHold) {
      break;
    }
    const ClientAddressKey holder = largest->first;
    auto chosen = holds_.end();
    for (auto hold = holds_.begin(); hold != holds_.end(); ++hold) {
      if (hold->second.client == holder &&
          (chosen == holds_.end() || hold->second.ahead > chosen->second.ahead)) {
        chosen = hold;
      }
    }
    // Added before Lower, which erases the hold and ends the iterator. Holds go whole, so the
    // answer may exceed `needed`.
    taken += chosen->second.ahead;
    Lower(chosen, chosen->second.ahead);
  }
  return taken;
}

void AddressShares::Lower(std::map<HoldId, Hold>::iterator hold, std::uint64_t bytes) noexcept {
  if (bytes == 0) {
    return;
  }
  // Found without a check, because an address keeps its entry while one of its holds has bytes.
  const auto address = perAddress_.find(hold->second.client);
  address->second -= bytes;
  if (address->second == 0) {
    perAddress_.erase(address);
  }
  total_ -= bytes;
  hold->second.ahead -= bytes;
  if (hold->second.ahead == 0) {
    holds_.erase(hold);
  }
}

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

std::int64_t Now() noexcept { return CurrentClock().MonotonicMicroseconds(); }

}  // namespace

std::uint64_t HoldLedger::AddressShare(std::uint64_t capacity) noexcept {
  return std::max<std::uint64_t>(capacity / kAddressShareDivisor, 1);
}

std::uint64_t HoldLedger::Reserve(std::uint64_t capacity) noexcept {
  return std::max<std::uint64_t>(capacity / kReserveDivisor, 1);
}

HoldLedger::HoldId HoldLedger::Open(const ClientAddressKey& address) {
  const HoldId id = ++lastHold_;
  ++addresses_[address].holds;
  try {
    holds_.emplace(id, Hold{address, 0, 0, Now(), false});
  } catch (...) {
    // The address's entry must not outlive a hold that never came.
    const auto found = addresses_.find(address);
    if (--found->second.holds == 0) {
      addresses_.erase(found);
    }
    throw;
  }
  return id;
}

void HoldLedger::Close(HoldId id) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return;
  }
  Set(id, *hold, 0, 0);
  const auto address = addresses_.find(hold->address);
  if (--address->second.holds == 0) {
    addresses_.erase(address);
  }
  holds_.erase(id);
}

HoldLedger::Hold* HoldLedger::Find(HoldId id) noexcept {
  const auto found = holds_.find(id);
  return found == holds_.end() ? nullptr : &found->second;
}

const HoldLedger::Hold* HoldLedger::Find(HoldId id) const noexcept {
  const auto found = holds_.find(id);
  return found == holds_.end() ? nullptr : &found->second;
}

void HoldLedger::Set(HoldId id, Hold& hold, std::uint64_t spare, std::uint64_t fixed) noexcept {
  Address& address = addresses_.find(hold.address)->second;
  if (hold.spare != 0 && !hold.takenBack) {
    address.spareHolds.erase({hold.lastUseful, id});
  }
  const std::uint64_t before = hold.spare + hold.fixed;
  const std::uint64_t after = spare + fixed;
  address.held = address.held - before + after;
  total_ = total_ - before + after;
  spareTotal_ = spareTotal_ - hold.spare + spare;
  hold.spare = spare;
  hold.fixed = fixed;
  if (hold.spare != 0 && !hold.takenBack) {
    // A node of the set: its failure to allocate leaves the hold out of the take-back order only.
    try {
      address.spareHolds.emplace(hold.lastUseful, id);
    } catch (...) {
    }
  }
}

void HoldLedger::AddSpare(HoldId id, std::uint64_t units) {
  if (Hold* const hold = Find(id)) {
    Set(id, *hold, hold->spare + units, hold->fixed);
  }
}

void HoldLedger::AddFixed(HoldId id, std::uint64_t units) {
  if (Hold* const hold = Find(id)) {
    Set(id, *hold, hold->spare, hold->fixed + units);
  }
}

std::uint64_t HoldLedger::UseSpare(HoldId id, std::uint64_t units) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return 0;
  }
  const std::uint64_t used = std::min(units, hold->spare);
  Set(id, *hold, hold->spare - used, hold->fixed + used);
  return used;
}

std::uint64_t HoldLedger::LowerSpare(HoldId id, std::uint64_t units) noexcept {
  return Lower(id, units, true);
}

std::uint64_t HoldLedger::LowerFixed(HoldId id, std::uint64_t units) noexcept {
  return Lower(id, units, false);
}

std::uint64_t HoldLedger::Lower(HoldId id, std::uint64_t units, bool spare) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return 0;
  }
  const std::uint64_t lowered = std::min(units, spare ? hold->spare : hold->fixed);
  Set(id, *hold, hold->spare - (spare ? lowered : 0), hold->fixed - (spare ? 0 : lowered));
  return lowered;
}

void HoldLedger::MakeAllSpare(HoldId id) noexcept {
  if (Hold* const hold = Find(id)) {
    Set(id, *hold, hold->spare + hold->fixed, 0);
  }
}

void HoldLedger::MakeAllFixed(HoldId id) noexcept {
  if (Hold* const hold = Find(id)) {
    Set(id, *hold, 0, hold->spare + hold->fixed);
  }
}

void HoldLedger::NoteUseful(HoldId id) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return;
  }
  const std::uint64_t spare = hold->spare;
  const std::uint64_t fixed = hold->fixed;
  // Out of the order under its old moment, back under the new one.
  Set(id, *hold, 0, fixed);
  hold->lastUseful = Now();
  Set(id, *hold, spare, fixed);
}

std::int64_t HoldLedger::IdleFor(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? 0 : Now() - hold->lastUseful;
}

bool HoldLedger::WasTakenBack(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold != nullptr && hold->takenBack;
}

std::uint64_t HoldLedger::HeldBy(const ClientAddressKey& address) const noexcept {
  const auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : found->second.held;
}

std::uint64_t HoldLedger::Spare(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? 0 : hold->spare;
}

std::uint64_t HoldLedger::Fixed(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? 0 : hold->fixed;
}

std::uint64_t HoldLedger::MostHeldByOthers(const ClientAddressKey& except) const noexcept {
  std::uint64_t most = 0;
  for (const auto& [key, address] : addresses_) {
    if (key != except) {
      most = std::max(most, address.held);
    }
  }
  return most;
}

std::vector<ClientAddressKey> HoldLedger::AddressesByHolding() const {
  std::vector<std::pair<std::uint64_t, ClientAddressKey>> held;
  held.reserve(addresses_.size());
  for (const auto& [key, address] : addresses_) {
    if (address.held != 0) {
      held.emplace_back(address.held, key);
    }
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ClientAddressKey> keys;
  keys.reserve(held.size());
  for (const auto& entry : held) {
    keys.push_back(entry.second);
  }
  return keys;
}

bool HoldLedger::PlanTakeBack(const ClientAddressKey& asker, std::uint64_t units,
                              std::uint64_t enough, std::vector<HoldId>& victims) const {
  const std::int64_t now = Now();
  const std::uint64_t askerWould = HeldBy(asker) + units;
  // Each address that may lose a hold, with what it would still hold as the plan goes on, and its
  // next spare hold in the order of their last useful work.
  struct Candidate {
    std::uint64_t held;
    SpareOrder::const_iterator next;
    SpareOrder::const_iterator end;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, address] : addresses_) {
    if (key != asker && !address.spareHolds.empty()) {
      candidates.push_back({address.held, address.spareHolds.begin(), address.spareHolds.end()});
    }
  }
  std::uint64_t covered = 0;
  while (covered < enough) {
    Candidate* best = nullptr;
    for (Candidate& candidate : candidates) {
      if (candidate.next == candidate.end) {
        continue;
      }
      // The idle longest comes first: when it is not idle enough, no later hold of the address is.
      const bool eligible =
          candidate.held > askerWould || now - candidate.next->first >= kIdleGrace;
      if (eligible && (best == nullptr || candidate.held > best->held ||
                       (candidate.held == best->held && *candidate.next < *best->next))) {
        best = &candidate;
      }
    }
    if (best == nullptr) {
      break;
    }
    const HoldId victim = best->next->second;
    const std::uint64_t spare = Find(victim)->spare;
    victims.push_back(victim);
    covered += spare;
    best->held -= spare;
    ++best->next;
  }
  return covered >= enough;
}

void HoldLedger::TakeBack(HoldId id, bool lowerSpare) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr || hold->takenBack) {
    return;
  }
  const std::uint64_t spare = hold->spare;
  Set(id, *hold, 0, hold->fixed);
  hold->takenBack = true;
  if (!lowerSpare) {
    Set(id, *hold, spare, hold->fixed);
  }
}

bool HoldLedger::AdmitsWithinReserve(const ClientAddressKey& address, std::uint64_t units,
                                     std::uint64_t room) const noexcept {
  const std::uint64_t free = room > total_ ? room - total_ : 0;
  if (units > free) {
    return false;
  }
  if (free - units >= Reserve(room)) {
    return true;
  }
  // An address that holds none is never the one holding the most: so a resource of a few units
  // (a plug-in of one thread) still serves one at a time.
  const std::uint64_t held = HeldBy(address);
  return held == 0 || held + units <= MostHeldByOthers(address);
}

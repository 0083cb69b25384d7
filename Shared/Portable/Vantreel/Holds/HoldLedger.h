#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// What the requests of each client address (ClientAddressKey) hold of one bounded resource (the
// bytes of a buffer, its files, a plug-in's threads, the server's connection places, the JSON body
// budget), and the rules by which they get it and give it back, so that every resource follows the
// same ones:
// - Each unit counted once. A hold counts what its request holds now: spare units (held ahead of
//   its work: a block of a body not yet arrived, a begun upload no chunk works on, the place of a
//   silent connection), which a take-back may take, and fixed units (in use: bytes written, a
//   running thread). What a request makes of its units and hands to the resource's own count (a
//   report published into the buffer, a result queued) leaves the hold as it goes there
//   (LowerFixed), never counted in both.
// - Admission within the room (MakeRoom): the resource's capacity less what it counts outside the
//   ledger; the free room is that less every hold. What fits is taken. Under contention, when it
//   does not, the ledger takes back for the asker from the address that holds the most, whatever
//   its size, and among its holds first the one that has seen no useful unit for longest; it takes
//   back only when what it can take lets the asker go on (else the asker is refused and nobody
//   loses anything), and no more than that. A hold is taken only from another address, and only
//   while that address would still hold more than the asker would with what it asks, or when the
//   hold itself has seen no useful unit for kIdleGrace: so holds never move back and forth between
//   equal holders that both do useful work, and a hold that does none is taken whatever its size.
//   A hold once taken back is not taken again; its owner learns it (WasTakenBack).
// - The reserve (AdmitsWithinReserve), for what cannot be taken back (a running thread): while more
//   than an eighth of the capacity would stay free anyone gets a unit; within that last eighth
//   never an address that holds some and would then hold the most (one that holds none always may,
//   so that a resource of one unit serves one at a time).
// - An address's share (AddressShare): a quarter of the capacity, for resources that bound one
//   address (connection places, the JSON body budget).
// - Useful work: each hold notes the moments it does useful work (NoteUseful: a stored section, a
//   grown text, a byte that arrived); a request whose hold saw none for kUsefulWindow is ended by
//   its owner (IsUseless), and gives back all it held.
// Time is CurrentClock()'s monotonic reading.
// Threads: none of its own and no lock; the resource's own lock guards every call.
class HoldLedger {
 public:
  // One request's hold; 0 is none.
  using HoldId = std::uint64_t;

  // A hold that did no useful work for this long is ended by its owner.
  static constexpr std::int64_t kUsefulWindow = 10'000'000;
  // A hold idle this long may be taken back whatever its address holds.
  static constexpr std::int64_t kIdleGrace = 1'000'000;
  // An address's share of a resource that bounds one address: a quarter.
  static constexpr std::uint64_t kAddressShareDivisor = 4;
  // The part of a resource that cannot be taken back kept from the address holding the most.
  static constexpr std::uint64_t kReserveDivisor = 8;

  HoldLedger() = default;
  HoldLedger(const HoldLedger&) = delete;
  HoldLedger& operator=(const HoldLedger&) = delete;

  // The most one address holds of `capacity`: a quarter, at least one unit.
  static std::uint64_t AddressShare(std::uint64_t capacity) noexcept;
  // The last part of `capacity` kept from the address holding the most: an eighth, at least one.
  static std::uint64_t Reserve(std::uint64_t capacity) noexcept;

  // A new hold of the address, holding nothing; it counts as idle from now.
  HoldId Open(const ClientAddressKey& address);
  // Gives back all the hold has and forgets it; nothing for 0 or a hold not open.
  void Close(HoldId hold) noexcept;

  // Adds units to the hold (the caller made room for them first).
  void AddSpare(HoldId hold, std::uint64_t units);
  void AddFixed(HoldId hold, std::uint64_t units);
  // Turns up to `units` of the spare units into fixed ones, as the request's work arrives; answers
  // how many.
  std::uint64_t UseSpare(HoldId hold, std::uint64_t units) noexcept;
  // Lowers the hold by up to `units` (given back, or moved to the resource's own count); answers
  // how many.
  std::uint64_t LowerSpare(HoldId hold, std::uint64_t units) noexcept;
  std::uint64_t LowerFixed(HoldId hold, std::uint64_t units) noexcept;
  // Turns all the hold's units spare (a connection gone silent), or fixed (in use again).
  void MakeAllSpare(HoldId hold) noexcept;
  void MakeAllFixed(HoldId hold) noexcept;

  // The hold did useful work now.
  void NoteUseful(HoldId hold) noexcept;
  // Since the hold's last useful work (or its opening); 0 for a hold not open.
  std::int64_t IdleFor(HoldId hold) const noexcept;
  // The hold saw no useful work for kUsefulWindow.
  bool IsUseless(HoldId hold) const noexcept { return IdleFor(hold) >= kUsefulWindow; }
  // A take-back took the hold (its spare units, and it is taken no more).
  bool WasTakenBack(HoldId hold) const noexcept;

  std::uint64_t Total() const noexcept { return total_; }
  // What every hold has of spare units, and of fixed ones.
  std::uint64_t SpareTotal() const noexcept { return spareTotal_; }
  std::uint64_t FixedTotal() const noexcept { return total_ - spareTotal_; }
  std::uint64_t HeldBy(const ClientAddressKey& address) const noexcept;
  std::uint64_t Spare(HoldId hold) const noexcept;
  std::uint64_t Fixed(HoldId hold) const noexcept;
  // The most any address but `except` holds.
  std::uint64_t MostHeldByOthers(const ClientAddressKey& except) const noexcept;
  // The addresses that hold any, the one holding the most first (equal ones in key order).
  std::vector<ClientAddressKey> AddressesByHolding() const;

  // Makes `units` of free room for a request of `asker` within `room` as the class says; true when
  // they are free now. Each hold taken back loses its spare units at once, after `tell(hold,
  // units)` (noexcept) was told of it (a resource whose spare units stand for something, a file,
  // removes it then). False, with nothing taken, when the free room and what may be taken back
  // together fall short.
  template <class Tell>
  bool MakeRoom(const ClientAddressKey& asker, std::uint64_t units, std::uint64_t room,
                Tell&& tell) {
    const std::uint64_t free = room > total_ ? room - total_ : 0;
    if (units <= free) {
      return true;
    }
    std::vector<HoldId> victims;
    if (!PlanTakeBack(asker, units, units - free, victims)) {
      return false;
    }
    for (const HoldId victim : victims) {
      tell(victim, Spare(victim));
      TakeBack(victim, true);
    }
    return true;
  }
  bool MakeRoom(const ClientAddressKey& asker, std::uint64_t units, std::uint64_t room) {
    return MakeRoom(asker, units, room, [](HoldId, std::uint64_t) noexcept {});
  }
  // The holds that may be taken back for a request of `asker` that asks `units`, in the order the
  // class says, until their spare units reach `enough` (all of them with UINT64_MAX); `victims`
  // gets them. True when they reach `enough`. Takes nothing.
  bool PlanTakeBack(const ClientAddressKey& asker, std::uint64_t units, std::uint64_t enough,
                    std::vector<HoldId>& victims) const;
  // Takes the hold back: marks it so, and, with `lowerSpare`, gives its spare units back now (else
  // its owner gives them back as it ends, and they count until then).
  void TakeBack(HoldId hold, bool lowerSpare) noexcept;

  // Whether `address` may take `units` more of a resource that cannot be taken back, within `room`,
  // by the reserve rule above.
  bool AdmitsWithinReserve(const ClientAddressKey& address, std::uint64_t units,
                           std::uint64_t room) const noexcept;

 private:
  struct Hold {
    ClientAddressKey address;
    std::uint64_t spare = 0;
    std::uint64_t fixed = 0;
    std::int64_t lastUseful = 0;
    bool takenBack = false;
  };
  // The holds of an address with spare units, in the order of their last useful work.
  using SpareOrder = std::set<std::pair<std::int64_t, HoldId>>;
  struct Address {
    std::uint64_t held = 0;
    std::uint32_t holds = 0;
    SpareOrder spareHolds;
  };

  Hold* Find(HoldId hold) noexcept;
  // LowerSpare (`spare`) or LowerFixed.
  std::uint64_t Lower(HoldId hold, std::uint64_t units, bool spare) noexcept;
  const Hold* Find(HoldId hold) const noexcept;
  // Sets the hold's units, keeping its address's total, its order of spare holds and the ledger's
  // total.
  void Set(HoldId id, Hold& hold, std::uint64_t spare, std::uint64_t fixed) noexcept;

  std::unordered_map<HoldId, Hold> holds_;
  std::map<ClientAddressKey, Address> addresses_;
  std::uint64_t total_ = 0;
  std::uint64_t spareTotal_ = 0;
  HoldId lastHold_ = 0;
};

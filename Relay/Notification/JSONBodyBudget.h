#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// What the JSON bodies that the relay reads at once may make it hold together, in bytes: each
// body's inflated text, the tree built of it (kValueBytes a value) and the records it turns into
// (kRecordBytes an object: each object of the tree becomes one record at most), charged as they
// come and held while the body, its tree and its records live (JSONBodyShare). One budget serves
// the plug-ins that read JSON bodies ("mailbox-request", "notify", "relay-status"), so that a
// crowd of bodies, each within its own limits, holds no more than the budget's capacity.
// Each body is a hold of the budget's ledger (HoldLedger.h) from its first block on. A body takes
// its bytes in blocks of kBlockBytes as it grows, so it never holds more than one block beyond
// what it has made of the bytes that arrived. Two limits apply: the capacity, for all bodies, and
// the address share, for the bodies of one client address (ClientAddressKey) together (a quarter
// of the capacity, HoldLedger::AddressShare, unless made with another), so that slow bodies from
// one address keep at most a quarter of the budget from the others. Each limit is kept alike: a
// body that holds none yet waits up to the budget's wait for its first block. A body that holds
// some and cannot grow raises JSONBodyBudgetSpent at once and so gives back what it held, unless
// it is the eldest holder under the limit that is short (the first of those holding now and not
// taken back, of all bodies or of its address's, to have got its first block): that one alone
// waits, up to the budget's wait, and while it waits no other body under that limit takes a byte,
// so the others that grow, and those taken back, give theirs back and it finishes. Only one body ever waits while holding under each
// limit, so no two wait on each other there, and a crowd that fills either always lets its eldest
// through.
// Under contention for the capacity (while no eldest waits), a body short of room takes back for
// itself, by the ledger's max-min rule, bodies of the address (by prefix levels) holding the most
// while it would still hold strictly more than the taker's with the block asked, whatever those
// bodies do: the one holding most first, then the one whose text grew longest ago, and only when
// they free enough; each body taken back is ended at its next read or growth, at once when its
// share was made with its request's end signal (HoldEnded, JSONBodyBudgetSpent), and its bytes
// count until it gave them back, which the taker waits for, up to the budget's wait. A body whose
// inflated text did not grow for HoldLedger::kUsefulWindow ends likewise (JSONBodyShare::IsEnded).
// Once every share is given back after bodies that held kBurstBytes or more in all since the last
// time, the heap that they freed is given back to the system (GiveFreedHeapBack; the process's
// heap arenas are bounded by FixHeapThresholds), so the relay shrinks to what it held before.
// Each take-back, and each body refused for want of room, is said once per network on "critical"
// ("JSON body budget: ...", HoldLog.h).
// Waits end at a deadline of CurrentClock(). Ownership: outlives the plug-ins that share it and
// their request threads. Threads: any; one lock guards the counts.
class JSONBodyBudget {
 public:
  static constexpr std::uint64_t kBlockBytes = 16 * 1024;
  // The heap that a value of the tree takes: the value, its shared count and its slot in its
  // container, measured on the densest trees (arrays of small integers).
  static constexpr std::uint64_t kValueBytes = 96;
  // The most that a record made of one object of the tree takes: a many-version, a container's
  // node and a key (MailboxVersionItem, a site's or a mailbox's entry of a relay notification, a
  // site of a relay status).
  static constexpr std::uint64_t kRecordBytes = sizeof(ManyVersion) + 128;
  static constexpr std::uint64_t kBurstBytes = 16 << 20;
  // The relay's budget: some five bodies at the largest kJSONRequestLimits allows, or thousands
  // of the sizes that child relays and the parent send.
  static constexpr std::uint64_t kRelayCapacityBytes = 64 << 20;
  static constexpr std::int64_t kRelayWait = 2'000'000;

  JSONBodyBudget(std::uint64_t capacityBytes, std::int64_t waitMicroseconds)
      : JSONBodyBudget(capacityBytes, waitMicroseconds, HoldLedger::AddressShare(capacityBytes)) {}
  JSONBodyBudget(std::uint64_t capacityBytes, std::int64_t waitMicroseconds,
                 std::uint64_t addressShareBytes);
  JSONBodyBudget(const JSONBodyBudget&) = delete;
  JSONBodyBudget& operator=(const JSONBodyBudget&) = delete;

  // The bytes that the shares hold now.
  std::uint64_t HeldBytes();
  // How many times the heap was given back.
  std::uint64_t HeapReturnsForTest();

 private:
  friend class JSONBodyShare;
  // Takes `bytes` more for the share of `hold` (0: a share that holds nothing yet, which gets its
  // hold here) of a body of `client`, waiting for room as the class says; false when there is
  // none, or when the hold was taken back.
  // `end` ends the body's request when it is taken back.
  bool Take(std::uint64_t bytes, HoldLedger::HoldId& hold, const ClientAddressKey& client,
            HoldEndSignal* end);
  // Gives back all that the share of `hold` of a body of `client` held, `grantedBytes` in all.
  void Give(HoldLedger::HoldId hold, const ClientAddressKey& client,
            std::uint64_t grantedBytes) noexcept;
  // The body of `hold` grew now; whether it was taken back.
  void NoteUseful(HoldLedger::HoldId hold) noexcept;
  bool WasTakenBack(HoldLedger::HoldId hold) noexcept;

  // What the bodies of one client address hold, while they hold any.
  struct AddressHolding {
    // The holds of its shares holding bytes, in the order they got their first block.
    std::set<HoldLedger::HoldId> holders;
    // Set while its eldest holder waits for room within the address share.
    bool eldestWaits = false;
    // Set by every Give of the address, reset under the lock by its eldest when it waits.
    Event eldestGiven;
  };
  // The waits Take may be in.
  enum class Wait { kNone, kNewcomer, kEldest, kAddressEldest };

  // Under the lock: ends the wait that Take was in for a body of `client`, letting newcomers go on.
  void EndWaitLocked(Wait waiting, const ClientAddressKey& client) noexcept;
  // Under the lock: what the shares hold, with what those taken back still hold.
  std::uint64_t HeldLocked() const noexcept { return ledger_.Total() + goingBytes_; }
  // Under the lock: the eldest of the holds that is not taken back (0 when all are): a body taken
  // back still holds its bytes until it gives them back, but never goes through.
  HoldLedger::HoldId EldestLocked(const std::set<HoldLedger::HoldId>& holders) const noexcept;
  // Under the lock: forgets the address when its bodies hold nothing.
  void ForgetWhenIdleLocked(const ClientAddressKey& client) noexcept;
  // Under the lock: takes back, for a body of `client` that asks `bytes` and finds the capacity
  // short, the bodies the ledger lets it take; true when they free enough once given back.
  bool TakeBackLocked(std::uint64_t bytes, const ClientAddressKey& client) noexcept;

  const std::uint64_t capacityBytes_;
  const std::int64_t waitMicroseconds_;
  const std::uint64_t addressShareBytes_;
  // Set by every Give, reset under the lock by a taker that found no room, so that no Give after
  // that is missed: given_ by newcomers, which all wait on one condition, eldestGiven_ by the
  // eldest alone (an address's eldest by its own), so that a newcomer's reset never hides a Give
  // from an eldest.
  Event given_;
  Event eldestGiven_;
  Mutex lock_;  // guards the seven below (the log guards itself)
  // What every share holds, per client address (all of it spare: a take-back ends the body).
  HoldLedger ledger_;
  // What the bodies taken back held, until they gave it back.
  std::uint64_t goingBytes_ = 0;
  // The addresses whose bodies hold bytes or wait.
  std::map<ClientAddressKey, std::unique_ptr<AddressHolding>> addresses_;
  // The holds of the shares holding bytes, in the order they got their first block.
  std::set<HoldLedger::HoldId> holders_;
  // Set while the eldest holder waits for room.
  bool eldestWaits_ = false;
  // Given back since the heap was last given back.
  std::uint64_t givenBytes_ = 0;
  std::uint64_t heapReturns_ = 0;
  HoldLog said_{"JSON body budget"};
};

// One body's part of a budget, held while the body is read and its tree and records live: declared
// before the holders of the tree and of the records, so that they are freed before the share goes. `client` is the address the body
// comes from (HTTPPlugInInterface::ClientAddress).
// Threads: the request's thread.
class JSONBodyShare {
 public:
  // `end` (the request's, HTTPPlugInInterface::HoldEnd), when given, ends the body's request at
  // once when another address's body takes it back, and must outlive the share.
  JSONBodyShare(JSONBodyBudget& budget, const IPAddress& client,
                HoldEndSignal* end = nullptr) noexcept;
  JSONBodyShare(const JSONBodyShare&) = delete;
  JSONBodyShare& operator=(const JSONBodyShare&) = delete;
  ~JSONBodyShare();

  // Counts `bytes` more that the body holds, taking blocks of the budget as they are needed:
  // raises JSONBodyBudgetSpent (Errors.h) when the budget has no room for them, or when the body
  // was taken back.
  void Charge(std::uint64_t bytes) {
    usedBytes_ += bytes;
    if (usedBytes_ > grantedBytes_) {
      Grow();
    }
  }
  // The body's inflated text grew now: useful work.
  void NoteGrowth() noexcept;
  // The body is to end: its text did not grow for HoldLedger::kUsefulWindow, or another address's
  // body took it back.
  bool IsEnded() noexcept;

 private:
  // How often growth is told to the budget's ledger, whose order of idle bodies it keeps.
  static constexpr std::int64_t kNoteInterval = 500'000;

  void Grow();

  JSONBodyBudget& budget_;
  const ClientAddressKey client_;
  HoldEndSignal* const end_;
  std::uint64_t usedBytes_ = 0;
  std::uint64_t grantedBytes_ = 0;
  HoldLedger::HoldId hold_ = 0;
  std::int64_t lastGrowth_;
  std::int64_t lastNoted_;
};

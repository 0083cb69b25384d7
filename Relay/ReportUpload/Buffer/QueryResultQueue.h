#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// One queued fast result: its report's bytes unchanged (any bytes), and its kind: 1 for a report
// the parent must get byte for byte (a compressed container, an encrypted report the relay cannot
// open), else 0. Its weight in the queue is the text length plus 84 bytes.
struct QueryResultEntry {
  static constexpr std::uint64_t kOverheadBytes = 84;

  QueryResultEntry() = default;
  QueryResultEntry(std::uint32_t kindOfReport, CopiedUString<UTF8> bytes)
      : kind(kindOfReport), text(std::move(bytes)) {}

  std::uint32_t kind = 0;
  CopiedUString<UTF8> text;
  // The address whose request queued it, while it counts as that address's (QueryResultQueue).
  std::optional<ClientAddressKey> owner;

  std::uint64_t Weight() const noexcept { return text.Length() + kOverheadBytes; }

 private:
  friend class QueryResultQueue;
  // Taken by the forwarder and still counted by the queue; refused by the parent while the
  // forwarder holds it apart (QueryResultQueue::MarkRefused).
  bool out_ = false;
  bool refused_ = false;
};

// The queue of fast results, filled by request threads and drained by the fast results forwarder,
// in arrival order; the run makes one and gives it to both, and to the diagnostics page. It is
// bounded by the relay setting "ResultsMemoryLimit" of module "Query" (client settings, MB, default
// 100, read anew at every Append and Reserve, taken as an unsigned 32-bit number of MB in 64-bit
// bytes).
// Requests collect their results within a Reservation, a hold of the queue's ledger
// (HoldLedger.h): room taken from the limit as results come, which leaves the hold for the queue
// as each result is queued (counted once) and goes back when the request ends, so that the queued
// entries and every request's collection together never pass the limit. A request is refused
// before its body is read (QueryResultQueueFull) when what it declares does not fit beside the
// entries counted (queued or taken, below) and what the requests collecting collected, nor, under
// contention, beside what they hold with what the ledger would take back for it, or when not even
// a block of it (kBlockBytes, or what it declares when less) is free to hold ahead of its results
// once the ledger took back what it may for it; QueryResultTooLarge when no room could ever do;
// the network of refused results first, as below. What it collects beyond that block it takes
// from the free room as it comes, and fails so when there is none; nothing already queued is
// dropped for it.
// Under contention the ledger takes back, by its max-min rule, requests of the address (by prefix
// levels) holding the most while it would still hold strictly more than the asker's with what it
// asks, whatever they collected: such a request covers nothing more (QueryResultQueueFull) and is
// ended through its end signal with that failure, and its sender is answered as a refusal is. So a
// client that sends slowly, or a crowd of one network, keeps at most its share while others ask.
// What a request queued counts as its address's (a kept hold of the ledger) until the forwarder
// lets it go, or the queue drops it: never taken back, but counted when the ledger chooses who is
// refused or gives back, so that the network that has most queued is refused first. Each
// take-back and each refusal for the share is said once per network on "critical" (HoldLog:
// "Fast results queue: ...").
// What the forwarder took (Take) and holds, in a batch waiting for the parent or held apart after
// a refusal, still counts as the queue's (out of it): in its weight against the limit
// (TotalBytes) and as its address's, until the forwarder lets it go (LetGo: the parent took it, it
// was set aside as a file, or dropped as unsendable) or puts it back (PutBack), so that what the
// parent does not take yet is memory the limit sees, and charged to its poster. What the parent
// refused and the forwarder holds apart (MarkRefused: a batch of one network's results, at a road
// fault too, until they go) counts also as refused results of its
// address's network (the widest level, AddressNetworks.h), and that network is the one refused at
// its door, before the ledger is asked (RefusedPosterRule.h), by how much it holds of them: once
// that reaches half of the limit, or, when what it declares would bring the queue (with what
// requests collected) into its last eighth, when it holds at least half of the most any network
// holds; the last eighth stays open to the networks whose results go on and to those holding a
// small part of what others hold; said once per network: "Fast results queue: refused a request
// of {network}: its network holds {n} bytes of fast results the parent refused, held apart by the
// forwarder, and {cause}", the cause being "they reach half the queue's limit ({n} bytes)" or "the
// queue's last eighth ({n} bytes) stays open to networks holding less of them (the most one holds:
// {n} bytes)". Results held only while the parent cannot be reached count, but refuse nobody
// beyond the ledger's share.
// The plain Append keeps the older rule: an entry heavier than the limit is dropped, and a queue
// over the limit drops its oldest queued entries, silently (it serves tests that fill the queue
// without a request); an entry whose batch (BatchBytesEstimate) could never fit the body size
// limit it is given (read at every Append and Reserve, the one the fast results forwarder sizes
// its batches by) is dropped with a critical line. PutBack drops nothing.
// Ownership: the queue owns its entries; Take and PutBack move them out to the forwarder and back
// in (those taken still count as the queue's until LetGo); it borrows the body size limit, which
// must outlive it. Threads: any thread; every operation holds the queue's lock for its whole
// length and calls nothing out under it.
class QueryResultQueue {
 public:
  using Entries = std::list<QueryResultEntry>;

  // Bytes a batch adds around its sections at most: the container and envelope heads.
  static constexpr std::uint64_t kBatchHeadBytes = 8192;
  // The most a request holds ahead of its results.
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;
  // Room held for the results of one request while they are collected, counted against the limit
  // together with the queued entries: what it covers, and its hold ahead. Given back, as far as it
  // is not queued, when destroyed.
  // Ownership: borrows the queue, which outlives it. Threads: one request's at a time.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

    // Makes the reservation cover at least `bytes`, out of its hold ahead first, then from the
    // queue's free room (taking other addresses' holds back as the class says):
    // QueryResultTooLarge when `bytes` alone pass the limit or a batch could not carry a text of
    // `bytes` weight, QueryResultQueueFull when the free room is short; the reservation is
    // unchanged then.
    void Cover(std::uint64_t bytes);
    // What it covers.
    std::uint64_t HeldBytes() const noexcept { return held_; }
    // What it holds ahead of its results.
    std::uint64_t AheadBytes();
    // The request queued nothing and collected nothing for HoldLedger::kUsefulWindow.
    bool IsUseless();
    // The queue the room is taken from.
    QueryResultQueue& Queue() const noexcept { return *queue_; }

   private:
    friend class QueryResultQueue;
    Reservation(QueryResultQueue& queue, const ClientAddressKey& client,
                HoldLedger::HoldId hold) noexcept
        : queue_(&queue), client_(client), hold_(hold) {}

    QueryResultQueue* queue_;
    std::uint64_t held_ = 0;  // what it covers: its hold's fixed units
    ClientAddressKey client_;
    HoldLedger::HoldId hold_;  // 0 once moved from
  };

  explicit QueryResultQueue(const BodySizeLimit& bodyLimit) noexcept;
  QueryResultQueue(const QueryResultQueue&) = delete;
  QueryResultQueue& operator=(const QueryResultQueue&) = delete;

  // ResultsMemoryLimit in bytes, as the queue reads it now.
  static std::uint64_t MemoryLimitBytes();
  // The bytes an entry adds to a batch at most: its text grown as deflate may grow it, and the
  // head of its section.
  static std::uint64_t BatchBytesEstimate(const QueryResultEntry& entry) noexcept;

  void Append(QueryResultEntry entry);
  // A reservation covering `bytes` (Reservation::Cover and its failures).
  Reservation Reserve(std::uint64_t bytes);
  // A reservation for a request of `client` that declares `bytes`, refused as the class says;
  // it covers nothing yet and holds its block ahead. `end`, the request's signal
  // (HTTPRequestParameters::HoldEnd), is ended when the ledger takes the request back, and must
  // outlive the reservation.
  // `forRefusedPosts`, when given, tells whether a refusal was for what its network holds of
  // results the parent refused.
  Reservation Reserve(std::uint64_t bytes, const IPAddress& client, HoldEndSignal* end = nullptr,
                      bool* forRefusedPosts = nullptr);
  // Whether a reservation could ever cover `bytes` by the limits as they are now (else Reserve
  // raises QueryResultTooLarge whatever the queue holds). Reads the settings, takes no lock.
  bool IsCarriable(std::uint64_t bytes) const;
  // Queues the entry out of the reservation: covers its weight first (Cover's failures, the entry
  // then not queued), then moves that much from the reservation into the queue.
  void Append(QueryResultEntry entry, Reservation& reservation);
  // Moves entries from the front, adding up their weights: always the first one, then each next
  // one while the sum is below `maximumBytes` (so it may pass it by the last entry's weight); a
  // maximum of 0, or of 2^32 or more, takes every entry. It stops before an entry, the first
  // one too, that would bring the sum of the batch estimates past `estimateBudget`. With `only`,
  // the entries whose owner it admits (none: nobody's), in their order, the others staying in
  // their places. The entries taken still count, as the class says, until LetGo or PutBack.
  using Admits = std::function<bool(const std::optional<ClientAddressKey>& owner)>;
  Entries Take(std::uint64_t maximumBytes, std::uint64_t estimateBudget = UINT64_MAX,
               const Admits& only = nullptr);
  // The forwarder is done with entries it took: the parent took them, they were set aside, or
  // dropped; they count no more.
  void LetGo(Entries entries) noexcept;
  // The parent refused the entries taken, which the forwarder holds apart (or, `refused` false,
  // that refusal was forgotten): they count as refused results of their network, or no more. A
  // refusal counts only against what it refused: entries of several networks are no evidence
  // against any one of them and are not marked (their halves are, once parted by network).
  // Marking may raise (memory), each entry then counted as it is marked.
  void MarkRefused(Entries& entries, bool refused);
  // Puts entries back at the front, in their order, counted once: those taken before still count
  // (as refused no more), others are counted now. Nothing is dropped for the limit.
  void PutBack(Entries entries);
  // Drops the queued entries; those the forwarder holds stay its own.
  void Clear();
  // The weight of what the queue counts against the limit: its entries and those the forwarder
  // took and holds (not what reservations hold).
  std::uint64_t TotalBytes();
  // The weight of the entries in the queue itself, waiting to be taken.
  std::uint64_t QueuedBytes();
  std::uint64_t ReservedBytesForTest();
  // What the owners' kept holds count, and what counts as refused results of any network.
  std::uint64_t OwnedBytesForTest();
  std::uint64_t RefusedBytesForTest();
  // What the network (widest level) of the address holds of results the parent refused.
  std::uint64_t RefusedBytesOf(const IPAddress& client);

  // The critical line of an entry dropped because no batch could hold it.
  static void LogDropped(const QueryResultEntry& entry);

 private:
  // Drops the oldest queued entries while the total passes the limit; under the lock.
  void TrimLocked(std::uint64_t limit);
  // Under the lock: the line that refuses a request of `client` declaring `bytes` for its
  // network's refused results (see the class), none when it is not refused for them.
  std::optional<std::string> RefusedPosterLocked(const ClientAddressKey& client,
                                                 std::uint64_t bytes, std::uint64_t limit) const;
  // Under the lock: an entry taken counts as refused for its owner's network, or no more.
  void MarkRefusedLocked(QueryResultEntry& entry, bool refused);
  // Under the lock: makes `bytes` of free room for a request of `client` below `limit`, taking
  // holds back as HoldLedger::Judge (kNow) says when the free room is short; false when even
  // then it is.
  bool MakeRoomLocked(const ClientAddressKey& client, std::uint64_t bytes, std::uint64_t limit);
  // Under the lock: the ledger's room below `limit`: the limit less what is queued for nobody.
  std::uint64_t RoomLocked(std::uint64_t limit) const noexcept;
  // Under the lock: the queued entry counts as its owner's, or (once it leaves the queue) no
  // more. Own may raise (the owner's hold is made), leaving the entry nobody's.
  void OwnLocked(QueryResultEntry& entry);
  void DisownLocked(QueryResultEntry& entry) noexcept;

  const BodySizeLimit& bodyLimit_;
  Mutex lock_;
  Entries entries_;             // guarded by lock_
  // Guarded by lock_: the weight counted (queued and taken), and of it the weight taken.
  std::uint64_t total_ = 0;
  std::uint64_t out_ = 0;
  // Guarded by lock_: what the reservations cover (fixed units) and hold ahead (spare units), and
  // what each address queued (kept units), per client address; a take-back ends its request with
  // QueryResultQueueFull.
  HoldLedger holds_;
  // Guarded by lock_: each owner's kept hold, and what they hold in all.
  std::map<ClientAddressKey, HoldLedger::HoldId> owners_;
  std::uint64_t owned_ = 0;
  // Guarded by lock_: the weight of refused entries taken, by their owners' widest networks.
  std::map<AddressNetworks::Network, std::uint64_t> refusedIn_;
  HoldLog said_{"Fast results queue"};
};

/*
 * Holds query results in memory, oldest first, between the requests that collect them and the
 * forwarder that sends them. A request gets a Reservation, covers its bytes as they grow, and
 * Append moves them from its hold to its address's kept hold. Take moves entries out to the
 * forwarder but leaves them counted until LetGo, or PutBack returns them to the front. Under one
 * lock, total_ counts entries queued and out, out_ those taken, and owned_ the part of total_ that
 * the ledger also carries, so a change to one usually needs its counterpart.
 */
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Buffer/RefusedPosterRule.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr std::uint32_t kDefaultMemoryLimitMB = 100;
constexpr std::uint64_t kSectionHeadBytes = 15;

std::uint64_t MemoryLimit() {
  const ConfigurationNumber setting(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit",
                                    static_cast<std::int32_t>(kDefaultMemoryLimitMB));
  // Megabytes to bytes, widened before the shift because 4096 MB would no longer fit 32 bits. The
  // default of 100 gives 104857600.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(setting.Value())) << 20;
}

}  // namespace

namespace {

// zlib's own bound of a deflated stream of `length` bytes, then the section head.
std::uint64_t BatchBytesOfLength(std::uint64_t length) noexcept {
  // For a length of 1048576 this adds 256, 64, 0, 13 and 15, giving 1048924.
  return length + (length >> 12) + (length >> 14) + (length >> 25) + 13 + kSectionHeadBytes;
}

// A reservation could cover `bytes` (Reservation::Cover) below the memory limit `limit` and in a
// batch within `bodyLimit`.
bool IsCarriableWithin(std::uint64_t bytes, std::uint64_t limit, const BodySizeLimit& bodyLimit) {
  // `bytes` is an entry's weight, overhead included, while the batch carries only its text, so the
  // overhead comes off first and a smaller value counts as no text.
  const std::uint64_t length =
      bytes > QueryResultEntry::kOverheadBytes ? bytes - QueryResultEntry::kOverheadBytes : 0;
  return bytes <= limit &&
         BatchBytesOfLength(length) + QueryResultQueue::kBatchHeadBytes <= bodyLimit.Bytes();
}

// QueryResultTooLarge when a reservation could never cover `bytes`.
void CheckCarriable(std::uint64_t bytes, std::uint64_t limit, const BodySizeLimit& bodyLimit) {
  // Kept apart from a full queue: this result depends on the size and the two limits, not on what
  // is queued, so room freed later does not change it.
  if (!IsCarriableWithin(bytes, limit, bodyLimit)) {
    throw QueryResultTooLarge();
  }
}

// The failure of a request whose reservation the ledger took back.
[[noreturn]] void RaiseQueueFull() { throw QueryResultQueueFull(); }

}  // namespace

std::uint64_t QueryResultQueue::MemoryLimitBytes() { return MemoryLimit(); }

QueryResultQueue::QueryResultQueue(const BodySizeLimit& bodyLimit) noexcept
    : bodyLimit_(bodyLimit), holds_(&RaiseQueueFull) {}

std::uint64_t QueryResultQueue::BatchBytesEstimate(const QueryResultEntry& entry) noexcept {
  return BatchBytesOfLength(entry.text.Length());
}

QueryResultQueue::Reservation::Reservation(Reservation&& other) noexcept
    : queue_(other.queue_), held_(other.held_), client_(other.client_), hold_(other.hold_) {
  // The source gives up its hold, so its destructor returns early and the hold is closed once, by
  // the new owner.
  other.held_ = 0;
  other.hold_ = 0;
}

QueryResultQueue::Reservation::~Reservation() {
  if (hold_ == 0) {
    return;
  }
  CriticalSectionLock lock(queue_->lock_);
  queue_->holds_.Close(hold_);
}

// `bytes` is the whole amount to be covered, not an addition, so repeating a call or asking for
// less changes nothing. held_ is set last, so a call that raises leaves it as it was.
void QueryResultQueue::Reservation::Cover(std::uint64_t bytes) {
  if (bytes <= held_) {
    return;
  }
  const std::uint64_t limit = MemoryLimit();
  CheckCarriable(bytes, limit, queue_->bodyLimit_);
  const std::uint64_t more = bytes - held_;
  QueryResultQueue& queue = *queue_;
  CriticalSectionLock lock(queue.lock_);
  HoldLedger& holds = queue.holds_;
  if (holds.WasTakenBack(hold_)) {
    throw QueryResultQueueFull();
  }
  // Spare units of the block held ahead are used first, and room is made only for the rest.
  // Growing from 100 to 150 with 30 spare asks for 20, then turns the 30 into fixed units and adds
  // 20.
  const std::uint64_t ahead = holds.Spare(hold_);
  if (more > ahead && !queue.MakeRoomLocked(client_, more - ahead, limit)) {
    throw QueryResultQueueFull();
  }
  const std::uint64_t used = holds.UseSpare(hold_, more);
  holds.AddFixed(hold_, more - used);
  holds.NoteUseful(hold_);
  held_ = bytes;
}

std::uint64_t QueryResultQueue::Reservation::AheadBytes() {
  CriticalSectionLock lock(queue_->lock_);
  return queue_->holds_.Spare(hold_);
}

bool QueryResultQueue::Reservation::IsUseless() {
  CriticalSectionLock lock(queue_->lock_);
  return queue_->holds_.IsUseless(hold_);
}

// Plans and carries out the plan under the caller's lock, so the room judged is the room acted on.
// Each hold taken back is reported with its address and the client it went to.
bool QueryResultQueue::MakeRoomLocked(const ClientAddressKey& client, std::uint64_t bytes,
                                      std::uint64_t limit) {
  const HoldLedger::Plan plan =
      holds_.Judge(client, bytes, RoomLocked(limit), HoldLedger::Admission::kNow);
  return holds_.Carry(plan, [&](HoldLedger::HoldId victim, std::uint64_t units) noexcept {
    said_.TakenBack(holds_.AddressOf(victim), client, "a request's results", units, "bytes");
  });
}

std::uint64_t QueryResultQueue::RoomLocked(std::uint64_t limit) const noexcept {
  // Entries without an owner are not in the ledger, so they come off the limit it is given. With a
  // limit of 100, a total of 40 and 30 of it owned, the room is 90. Such entries may exceed the
  // limit, hence the floor of 0.
  const std::uint64_t nobodys = total_ - owned_;
  return limit > nobodys ? limit - nobodys : 0;
}

void QueryResultQueue::OwnLocked(QueryResultEntry& entry) {
  if (!entry.owner) {
    return;
  }
  // All entries of an address share one kept hold, opened with its first entry. If that fails, the
  // entry loses its owner too, so it is not later subtracted from owned_.
  const auto [found, made] = owners_.try_emplace(*entry.owner, 0);
  try {
    if (made) {
      found->second = holds_.OpenKept(*entry.owner);
    }
  } catch (...) {
    owners_.erase(found);
    entry.owner.reset();
    throw;
  }
  holds_.AddFixed(found->second, entry.Weight());
  owned_ += entry.Weight();
}

void QueryResultQueue::DisownLocked(QueryResultEntry& entry) noexcept {
  if (!entry.owner) {
    return;
  }
  const auto found = owners_.find(*entry.owner);
  // Reset after the lookup that reads it. From here the entry is nobody's, so a second call does
  // nothing. total_ is left to the caller.
  entry.owner.reset();
  if (found == owners_.end()) {
    return;
  }
  owned_ -= holds_.LowerFixed(found->second, entry.Weight());
  if (holds_.Fixed(found->second) == 0) {
    holds_.Close(found->second);
    owners_.erase(found);
  }
}

void QueryResultQueue::LogDropped(const QueryResultEntry& entry) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    const std::string line = "Fast result of " + std::to_string(entry.text.Length()) +
                             " bytes dropped: larger than the HTTP body size limit";
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

// Takes a result without a reservation, as nobody's. It is not refused when the queue is full:
// older entries make way for it. A result too large for the memory limit or for one batch is
// dropped, and only the second case is logged.
void QueryResultQueue::Append(QueryResultEntry entry) {
  entry.owner.reset();
  entry.out_ = false;
  entry.refused_ = false;
  const std::uint64_t limit = MemoryLimit();
  if (entry.Weight() > limit) {
    return;
  }
  if (BatchBytesEstimate(entry) + kBatchHeadBytes > bodyLimit_.Bytes()) {
    LogDropped(entry);
    return;
  }
  CriticalSectionLock lock(lock_);
  total_ += entry.Weight();
  entries_.push_back(std::move(entry));
  TrimLocked(limit);
}

QueryResultQueue::Reservation QueryResultQueue::Reserve(std::uint64_t bytes) {
  // The lambda ends the lock before Cover takes it. If Cover raises, the reservation's destructor
  // closes the hold.
  Reservation reservation = [this] {
    CriticalSectionLock lock(lock_);
    return Reservation(*this, ClientAddressKey(), holds_.Open(ClientAddressKey()));
  }();
  reservation.Cover(bytes);
  return reservation;
}

bool QueryResultQueue::IsCarriable(std::uint64_t bytes) const {
  return IsCarriableWithin(bytes, MemoryLimit(), bodyLimit_);
}

// Judges the whole of `bytes` but takes only a first block, which Cover uses up and extends as
// results arrive. The size is checked before the lock, then the network's refused results, then
// the room. The judgement at the door comes before MakeRoomLocked, so a request turned away there
// takes nothing back from others.
QueryResultQueue::Reservation QueryResultQueue::Reserve(std::uint64_t bytes,
                                                        const IPAddress& client,
                                                        HoldEndSignal* end,
                                                        bool* forRefusedPosts) {
  if (forRefusedPosts != nullptr) {
    *forRefusedPosts = false;
  }
  const std::uint64_t limit = MemoryLimit();
  CheckCarriable(bytes, limit, bodyLimit_);
  const ClientAddressKey address = ClientAddressKey::Of(client);
  const std::uint64_t block = std::min(bytes, kBlockBytes);
  CriticalSectionLock lock(lock_);
  if (const std::optional<std::string> why = RefusedPosterLocked(address, bytes, limit)) {
    said_.Refused(address, *why);
    if (forRefusedPosts != nullptr) {
      *forRefusedPosts = true;
    }
    throw QueryResultQueueFull();
  }
  // Beside what is queued and covered (blocks held ahead may still go), or, under contention,
  // counting what the ledger would take back for it; then its block, taken now.
  if (!holds_.Judge(address, bytes, RoomLocked(limit), HoldLedger::Admission::kAtTheDoor)
           .admitted ||
      !MakeRoomLocked(address, block, limit)) {
    said_.Refused(address, "the queue and what its network holds of it leave no room for it");
    throw QueryResultQueueFull();
  }
  // Opened only once room is made, and filled under the same lock, so no other request can take
  // that room in between.
  const HoldLedger::HoldId hold = holds_.Open(address, end);
  holds_.AddSpare(hold, block);
  return Reservation(*this, address, hold);
}

// If Cover or OwnLocked raises, the entry is not queued and the reservation keeps what it covers.
// Afterwards the reservation can go on: with 80 held and an entry of 50, 30 stay covered.
void QueryResultQueue::Append(QueryResultEntry entry, Reservation& reservation) {
  const std::uint64_t weight = entry.Weight();
  reservation.Cover(weight);
  entry.owner = reservation.client_;
  entry.out_ = false;
  entry.refused_ = false;
  // The list node is allocated before the lock. The splice at the end allocates nothing, so it
  // cannot fail once the counts have moved.
  Entries appended;
  appended.push_back(std::move(entry));
  CriticalSectionLock lock(lock_);
  OwnLocked(appended.back());
  // Counted once: from the request's hold into the queue, its address's still.
  holds_.LowerFixed(reservation.hold_, weight);
  holds_.NoteUseful(reservation.hold_);
  reservation.held_ -= weight;
  total_ += weight;
  entries_.splice(entries_.end(), appended);
}

// Takes entries from the front, passing over those that `only` does not admit and stopping at the
// first admitted one that does not fit, so their order holds. `only` runs under the lock while the
// list is walked, so it must not change the queue.
QueryResultQueue::Entries QueryResultQueue::Take(std::uint64_t maximumBytes,
                                                 std::uint64_t estimateBudget,
                                                 const Admits& only) {
  const bool every = maximumBytes == 0 || maximumBytes >= (std::uint64_t{1} << 32);
  Entries taken;
  CriticalSectionLock lock(lock_);
  std::uint64_t sum = 0;
  std::uint64_t estimate = 0;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (only && !only(entry->owner)) {
      ++entry;
      continue;
    }
    const std::uint64_t cost = BatchBytesEstimate(*entry);
    // The weight limit is tested before adding, so the entry that crosses it is still taken: with
    // a maximum of 100 and weights of 60 each, two go. The estimate budget is strict even for the
    // first entry. Comparing cost with the budget first keeps the subtraction from wrapping.
    if ((!taken.empty() && !every && sum >= maximumBytes) || cost > estimateBudget ||
        estimate > estimateBudget - cost) {
      break;
    }
    sum += entry->Weight();
    estimate += cost;
    // Out of the queue, the forwarder's now, and counted still: its owner's until it lets it go.
    entry->out_ = true;
    // Fetched before the splice, after which `entry` belongs to the other list.
    const auto next = std::next(entry);
    taken.splice(taken.end(), entries_, entry);
    entry = next;
  }
  out_ += sum;
  return taken;
}

void QueryResultQueue::LetGo(Entries entries) noexcept {
  CriticalSectionLock lock(lock_);
  for (QueryResultEntry& entry : entries) {
    if (!entry.out_) {
      continue;  // never counted
    }
    // The mark goes first, since MarkRefusedLocked skips an entry that is no longer out or has no
    // owner, and its weight would stay in refusedIn_.
    MarkRefusedLocked(entry, false);
    entry.out_ = false;
    out_ -= entry.Weight();
    total_ -= entry.Weight();
    DisownLocked(entry);
  }
}

void QueryResultQueue::MarkRefused(Entries& entries, bool refused) {
  CriticalSectionLock lock(lock_);
  if (refused) {
    // Entries of more than one network are left unmarked altogether, as the refusal cannot be laid
    // on one of them. Those without an owner do not count in this test.
    std::optional<AddressNetworks::Network> network;
    for (const QueryResultEntry& entry : entries) {
      if (!entry.owner) {
        continue;
      }
      const AddressNetworks::Network of = AddressNetworks::WidestOf(*entry.owner);
      if (network && *network != of) {
        return;
      }
      network = of;
    }
  }
  for (QueryResultEntry& entry : entries) {
    MarkRefusedLocked(entry, refused);
  }
}

void QueryResultQueue::MarkRefusedLocked(QueryResultEntry& entry, bool refused) {
  // An entry already in the wanted state is skipped, so marking twice adds its weight once. Only
  // entries out with the forwarder can be marked.
  if (!entry.out_ || !entry.owner || entry.refused_ == refused) {
    return;
  }
  const AddressNetworks::Network network = AddressNetworks::WidestOf(*entry.owner);
  if (refused) {
    refusedIn_[network] += entry.Weight();
  } else {
    const auto found = refusedIn_.find(network);
    if (found != refusedIn_.end()) {
      found->second -= entry.Weight();
      // Networks at zero are erased, because RefusedPosterLocked takes an entry in the map to mean
      // that refused bytes are held.
      if (found->second == 0) {
        refusedIn_.erase(found);
      }
    }
  }
  entry.refused_ = refused;
}

// Returns entries to the front in their order, ahead of what came since. Nothing is trimmed here,
// so entries counted anew can carry total_ over the limit until an Append without a reservation
// trims it.
void QueryResultQueue::PutBack(Entries entries) {
  CriticalSectionLock lock(lock_);
  for (QueryResultEntry& entry : entries) {
    if (entry.out_) {
      // Counted since it was taken: back in the queue, as its owner's still.
      MarkRefusedLocked(entry, false);
      entry.out_ = false;
      out_ -= entry.Weight();
      continue;
    }
    // An entry not taken from this queue is not in total_ yet, so it is added and given its
    // owner's hold.
    total_ += entry.Weight();
    try {
      OwnLocked(entry);
    } catch (const std::exception&) {
      // Queued again as nobody's: the owner's hold could not be made.
    }
  }
  entries_.splice(entries_.begin(), entries);
}

void QueryResultQueue::Clear() {
  // Filled by a swap and destroyed after the inner block, so the texts are freed outside the lock.
  Entries dropped;
  {
    CriticalSectionLock lock(lock_);
    dropped.swap(entries_);
    // Entries out with the forwarder stay counted, as LetGo will subtract them later. Queued
    // entries carry no refused mark, so refusedIn_ needs no change.
    total_ = out_;
    for (QueryResultEntry& entry : dropped) {
      DisownLocked(entry);
    }
  }
}

std::optional<std::string> QueryResultQueue::RefusedPosterLocked(const ClientAddressKey& client,
                                                                 std::uint64_t bytes,
                                                                 std::uint64_t limit) const {
  const auto found = refusedIn_.find(AddressNetworks::WidestOf(client));
  if (found == refusedIn_.end()) {
    return std::nullopt;
  }
  // What the requests collecting hold written, beside every entry counted.
  const std::uint64_t used = total_ + (holds_.FixedTotal() - owned_);
  std::uint64_t most = 0;
  for (const auto& [network, held] : refusedIn_) {
    // The client's own network is among those compared, so `most` is at least what it holds.
    most = std::max(most, held);
  }
  std::string cause;
  switch (RefusedPosterRule::Judge(found->second, most, used, bytes, limit)) {
    case RefusedPosterRule::Cause::kNone:
      return std::nullopt;
    case RefusedPosterRule::Cause::kAtTheBound:
      cause = "they reach half the queue's limit (" + std::to_string(limit / 2) + " bytes)";
      break;
    case RefusedPosterRule::Cause::kAtTheReserve:
      cause = "the queue's last eighth (" + std::to_string(HoldLedger::Reserve(limit)) +
              " bytes) stays open to networks holding less of them (the most one holds: " +
              std::to_string(most) + " bytes)";
      break;
  }
  return "its network holds " + std::to_string(found->second) +
         " bytes of fast results the parent refused, held apart by the forwarder, and " + cause;
}

std::uint64_t QueryResultQueue::TotalBytes() {
  CriticalSectionLock lock(lock_);
  return total_;
}

std::uint64_t QueryResultQueue::QueuedBytes() {
  CriticalSectionLock lock(lock_);
  return total_ - out_;
}

std::uint64_t QueryResultQueue::ReservedBytesForTest() {
  CriticalSectionLock lock(lock_);
  return holds_.FixedTotal() - owned_;
}

std::uint64_t QueryResultQueue::OwnedBytesForTest() {
  CriticalSectionLock lock(lock_);
  return owned_;
}

std::uint64_t QueryResultQueue::RefusedBytesForTest() {
  CriticalSectionLock lock(lock_);
  std::uint64_t refused = 0;
  for (const auto& [network, bytes] : refusedIn_) {
    refused += bytes;
  }
  return refused;
}

// The answer is for the client's whole widest network, so other addresses there add to it.
std::uint64_t QueryResultQueue::RefusedBytesOf(const IPAddress& client) {
  CriticalSectionLock lock(lock_);
  const auto found = refusedIn_.find(AddressNetworks::WidestOf(ClientAddressKey::Of(client)));
  return found == refusedIn_.end() ? 0 : found->second;
}

void QueryResultQueue::TrimLocked(std::uint64_t limit) {
  // Drops the oldest first, owned or not. Entries out count in total_ but cannot be dropped, so
  // with 90 of 100 out, a new entry of 20 empties the queue and goes itself.
  while (total_ > limit && !entries_.empty()) {
    total_ -= entries_.front().Weight();
    DisownLocked(entries_.front());
    entries_.pop_front();
  }
}

/*
 * Keeps fast query results in memory, in arrival order, until a forwarder takes them in batches.
 * Two sums count against one memory limit: total_, the weight of what is queued, and the holds_
 * ledger, what requests have reserved for results still being received. A request reserves first,
 * widens its reservation with Cover as bytes arrive, and then appends, which moves the weight from
 * the ledger into total_. An Append without a reservation makes its room by dropping the oldest
 * entries instead. The queue, total_ and the ledger change only under lock_; the limit is read
 * from the settings before the lock is taken.
 */
#include "Relay/ReportUpload/QueryResultQueue.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr std::uint32_t kDefaultMemoryLimitMB = 100;
constexpr std::uint64_t kSectionHeadBytes = 15;

// Reads the setting anew at every call, so a changed limit applies from the next operation. The
// default of 100 gives 104857600 bytes.
std::uint64_t MemoryLimit() {
  const ConfigurationNumber setting(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit",
                                    static_cast<std::int32_t>(kDefaultMemoryLimitMB));
  // The cast to unsigned 32 bits comes before the widening, so a stored -1 counts as 4294967295
  // MB, a huge limit and not a negative one. The shift is done in 64 bits, where even that value
  // fits.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(setting.Value())) << 20;
}

}  // namespace

namespace {

// zlib's own bound of a deflated stream of `length` bytes, then the section head.
std::uint64_t BatchBytesOfLength(std::uint64_t length) noexcept {
  // For a text of 1048576 bytes this is 1048576 + 256 + 64 + 0 + 13 + 15 = 1048924.
  return length + (length >> 12) + (length >> 14) + (length >> 25) + 13 + kSectionHeadBytes;
}

// A reservation could cover `bytes` (Reservation::Cover) below the memory limit `limit` and in a
// batch within `bodyLimit`.
bool IsCarriableWithin(std::uint64_t bytes, std::uint64_t limit, const BodySizeLimit& bodyLimit) {
  // `bytes` is an entry's weight, so the overhead comes off to get the text length that goes into
  // a batch. A weight at or below the overhead counts as an empty text instead of wrapping below
  // zero.
  const std::uint64_t length =
      bytes > QueryResultEntry::kOverheadBytes ? bytes - QueryResultEntry::kOverheadBytes : 0;
  return bytes <= limit &&
         BatchBytesOfLength(length) + QueryResultQueue::kBatchHeadBytes <= bodyLimit.Bytes();
}

// QueryResultTooLarge when a reservation could never cover `bytes`.
void CheckCarriable(std::uint64_t bytes, std::uint64_t limit, const BodySizeLimit& bodyLimit) {
  if (!IsCarriableWithin(bytes, limit, bodyLimit)) {
    throw QueryResultTooLarge();
  }
}

// The failure of a request whose reservation the ledger took back.
[[noreturn]] void RaiseQueueFull() { throw QueryResultQueueFull(); }

}  // namespace

QueryResultQueue::QueryResultQueue(const BodySizeLimit& bodyLimit) noexcept
    : bodyLimit_(bodyLimit), holds_(&RaiseQueueFull) {}

std::uint64_t QueryResultQueue::BatchBytesEstimate(const QueryResultEntry& entry) noexcept {
  return BatchBytesOfLength(entry.text.Length());
}

// The hold passes to the new object. With hold_ at 0 the destructor of the moved-from object
// returns early, so the hold is closed once.
QueryResultQueue::Reservation::Reservation(Reservation&& other) noexcept
    : queue_(other.queue_), held_(other.held_), client_(other.client_), hold_(other.hold_) {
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

// Raises the covered bytes to `bytes`, a total and not an increment; a smaller or equal total
// changes nothing. Throws QueryResultTooLarge when the total could never fit, and
// QueryResultQueueFull when there is no room now or the ledger took the hold back. held_ is set
// last, so after a throw it still tells what was covered before.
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
  // Spare bytes already held for this request are used first, and room is asked only for the rest.
  // With 100 held, 64 spare and a new total of 200, 100 more are needed and room is made for 36.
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

// The caller holds lock_. The ledger gets what the queued entries leave of the limit, or 0 when
// they already pass it, as they can after the setting was lowered.
bool QueryResultQueue::MakeRoomLocked(const ClientAddressKey& client, std::uint64_t bytes,
                                      std::uint64_t limit) {
  return holds_.MakeRoom(client, bytes, limit > total_ ? limit - total_ : 0);
}

void QueryResultQueue::LogDropped(const QueryResultEntry& entry) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    const std::string line = "Fast result of " + std::to_string(entry.text.Length()) +
                             " bytes dropped: larger than the HTTP body size limit";
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

void QueryResultQueue::Append(QueryResultEntry entry) {
  const std::uint64_t limit = MemoryLimit();
  // Without this check an entry above the limit would make TrimLocked drop everything queued
  // before it and then the entry itself.
  if (entry.Weight() > limit) {
    return;
  }
  // Take stops at an entry over its budget even when it is the first, so one that no batch can
  // hold would block those behind it.
  if (BatchBytesEstimate(entry) + kBatchHeadBytes > bodyLimit_.Bytes()) {
    LogDropped(entry);
    return;
  }
  CriticalSectionLock lock(lock_);
  // The weight is added before the move, which may leave `entry` without its text.
  total_ += entry.Weight();
  entries_.push_back(std::move(entry));
  TrimLocked(limit);
}

// Covers all of `bytes` at once, under an empty client key. The inner scope releases the lock
// before Cover, which takes it itself. If Cover throws, the reservation's destructor closes the
// hold.
QueryResultQueue::Reservation QueryResultQueue::Reserve(std::uint64_t bytes) {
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

// Admits a request by its full size but sets aside only a first block, at most kBlockBytes; the
// request takes the rest through Cover as it needs it. A later Cover can therefore still fail with
// QueryResultQueueFull.
QueryResultQueue::Reservation QueryResultQueue::Reserve(std::uint64_t bytes,
                                                        const IPAddress& client,
                                                        HoldEndSignal* end) {
  const std::uint64_t limit = MemoryLimit();
  CheckCarriable(bytes, limit, bodyLimit_);
  const ClientAddressKey address = ClientAddressKey::Of(client);
  const std::uint64_t block = std::min(bytes, kBlockBytes);
  CriticalSectionLock lock(lock_);
  // With a limit of 100, 20 queued, and holds of 50 of which 30 are fixed, room is 80 and free is
  // 30. A request of 45 fits beside the fixed holds (80 - 30 = 50). One of 60 does not, so the
  // ledger is asked whether it could take back the missing 30.
  const std::uint64_t room = limit > total_ ? limit - total_ : 0;
  const std::uint64_t free = room > holds_.Total() ? room - holds_.Total() : 0;
  std::vector<HoldLedger::HoldId> victims;
  // Beside what is queued and covered (blocks held ahead may still go), or, under contention,
  // counting what the ledger would take back for it.
  const bool fits = (room >= holds_.FixedTotal() && bytes <= room - holds_.FixedTotal()) ||
                    holds_.PlanTakeBack(address, bytes, bytes - free, victims);
  if (!fits || !MakeRoomLocked(address, block, limit)) {
    throw QueryResultQueueFull();
  }
  const HoldLedger::HoldId hold = holds_.Open(address, end);
  holds_.AddSpare(hold, block);
  return Reservation(*this, address, hold);
}

void QueryResultQueue::Append(QueryResultEntry entry, Reservation& reservation) {
  const std::uint64_t weight = entry.Weight();
  // Cover runs before the lock, which it takes itself. If it throws, the entry is not queued and
  // total_ is unchanged.
  reservation.Cover(weight);
  CriticalSectionLock lock(lock_);
  // Counted once: from the request's hold into the queue.
  holds_.LowerFixed(reservation.hold_, weight);
  holds_.NoteUseful(reservation.hold_);
  // The weight leaves held_ as well, so a reservation used for several entries covers each next
  // one anew. No trim follows, because Cover has already made the room.
  reservation.held_ -= weight;
  total_ += weight;
  entries_.push_back(std::move(entry));
}

QueryResultQueue::Entries QueryResultQueue::Take(std::uint64_t maximumBytes,
                                                 std::uint64_t estimateBudget) {
  const bool every = maximumBytes == 0 || maximumBytes >= (std::uint64_t{1} << 32);
  Entries taken;
  CriticalSectionLock lock(lock_);
  std::uint64_t sum = 0;
  std::uint64_t estimate = 0;
  auto end = entries_.begin();
  for (; end != entries_.end(); ++end) {
    const std::uint64_t cost = BatchBytesEstimate(*end);
    // The first entry is exempt from the weight maximum but not from the budget. With a maximum of
    // 100 and weights of 90 each, two entries go: the sum is 90 before the second and 180 before
    // the third. Testing `cost` against the budget first keeps the subtraction from wrapping.
    if ((end != entries_.begin() && !every && sum >= maximumBytes) || cost > estimateBudget ||
        estimate > estimateBudget - cost) {
      break;
    }
    sum += end->Weight();
    estimate += cost;
  }
  taken.splice(taken.end(), entries_, entries_.begin(), end);
  total_ -= sum;
  return taken;
}

void QueryResultQueue::PutBack(Entries entries) {
  const std::uint64_t limit = MemoryLimit();
  CriticalSectionLock lock(lock_);
  // The weights are added before the splice, which leaves `entries` empty.
  for (const QueryResultEntry& entry : entries) {
    total_ += entry.Weight();
  }
  entries_.splice(entries_.begin(), entries);
  TrimLocked(limit);
}

void QueryResultQueue::Clear() {
  // Declared outside the locked scope, so the entries are destroyed after the lock is released and
  // other threads do not wait for it.
  Entries dropped;
  {
    CriticalSectionLock lock(lock_);
    dropped.swap(entries_);
    total_ = 0;
  }
}

std::uint64_t QueryResultQueue::TotalBytes() {
  CriticalSectionLock lock(lock_);
  return total_;
}

std::uint64_t QueryResultQueue::ReservedBytesForTest() {
  CriticalSectionLock lock(lock_);
  return holds_.FixedTotal();
}

void QueryResultQueue::TrimLocked(std::uint64_t limit) {
  while (total_ > limit && !entries_.empty()) {
    total_ -= entries_.front().Weight();
    entries_.pop_front();
  }
}

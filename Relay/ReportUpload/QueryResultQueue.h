#pragma once
#include <cstdint>
#include <list>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// One queued fast result: its report's bytes unchanged (any bytes), and its kind: 1 for a report
// the parent must get byte for byte (a compressed container, an encrypted report the relay cannot
// open), else 0. Its weight in the queue is the text length plus 84 bytes.
struct QueryResultEntry {
  std::uint32_t kind = 0;
  CopiedUString<UTF8> text;

  std::uint64_t Weight() const noexcept { return text.Length() + 84; }
};

// The process-wide queue of fast results, filled by request threads and drained by the fast
// results forwarder, in arrival order. It is bounded by the relay setting "ResultsMemoryLimit" of
// module "Query" (client settings, MB, default 100, read anew at every Append, taken as an
// unsigned 32-bit number of MB in 64-bit bytes): an entry heavier than the limit is dropped, and a
// full queue drops its oldest entries, silently. An entry whose batch (BatchBytesEstimate) could
// never fit the HTTP body size limit is dropped with a critical line.
// Ownership: the queue owns its entries; Take and PutBack move them in and out. Threads: any
// thread; every operation holds the queue's lock for its whole length and calls nothing out under
// it.
class QueryResultQueue {
 public:
  using Entries = std::list<QueryResultEntry>;

  // Bytes a batch adds around its sections at most: the container and envelope heads.
  static constexpr std::uint64_t kBatchHeadBytes = 8192;

  // The queue, made on first use (thread-safe).
  static QueryResultQueue& Instance();

  // The bytes an entry adds to a batch at most: its text grown as deflate may grow it, and the
  // head of its section.
  static std::uint64_t BatchBytesEstimate(const QueryResultEntry& entry) noexcept;

  void Append(QueryResultEntry entry);
  // Moves entries from the front, adding up their weights: always the first one, then each next
  // one while the sum is below `maximumBytes` (so it may pass it by the last entry's weight); a
  // maximum of 0, or of 2^32 or more, takes every entry. It stops before an entry, the first
  // one too, that would bring the sum of the batch estimates past `estimateBudget`.
  Entries Take(std::uint64_t maximumBytes, std::uint64_t estimateBudget = UINT64_MAX);
  // Puts entries taken before back at the front, in their order; then the memory limit applies
  // to them as to any entry (the oldest go first).
  void PutBack(Entries entries);
  void Clear();
  std::uint64_t TotalBytes();

  // The critical line of an entry dropped because no batch could hold it.
  static void LogDropped(const QueryResultEntry& entry);

  // Empties the queue (tests share one process).
  static void ResetForTest() { Instance().Clear(); }

 private:
  QueryResultQueue() = default;
  // Drops the oldest entries while the total passes the limit; under the lock.
  void TrimLocked(std::uint64_t limit);

  Mutex lock_;
  Entries entries_;          // guarded by lock_
  std::uint64_t total_ = 0;  // guarded by lock_
};

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

class HTTPRequestParameters;
class ReadingHTTPConnection;

// The memory that the requests the server is still reading hold (their heads' lines and fields,
// their bodies' first blocks: ReadingHTTPConnection::HeldBytes, what these take on the heap), a
// hold each of a ledger under the connection's client address, within a budget
// (HTTPServerConfiguration::HeadMemoryBudget).
// Charge counts a connection's unfinished request after the reads of a pass. A request that grows
// past the budget takes back what it needs by the ledger's max-min rule (HoldLedger::Judge kNow)
// from the network holding most, while that network would still hold strictly more; when its own
// network holds most, or requests in use hold the rest, it gives way itself. A request whose hold
// was taken back reads no more: the server answers it 503 and closes it after the pass
// (IsTakenBack, TakeTakenBackNote). A head that came whole within one pass is never charged.
// A dispatched request keeps what it was counted as a kept hold of its record (Keep,
// HoldLedger::OpenKept), never taken back, until the request ends (Release of the record). Each
// reading connection's hold ends once, as the connection leaves the reading connections
// (ReadingHTTPConnection's destructor calls Release).
// After a burst that held kHeapReturnBytes or more at once, the heap is given back to the system
// kHeapReturnDelay after what is held fell to an eighth of the most held, so that the process
// shrinks to what it held before: a HeapReturn, one step a pass (HeapReturnAt is then at once),
// so that no pass waits for more than a step of it.
// Ownership: borrows nothing; the connections and records keep their hold numbers. Threads: the
// pump thread only.
class HeadMemoryLedger {
 public:
  static constexpr std::uint64_t kHeapReturnBytes = 32 << 20;
  static constexpr std::int64_t kHeapReturnDelay = 1'000'000;

  explicit HeadMemoryLedger(std::uint64_t budget) noexcept : budget_(budget) {}
  HeadMemoryLedger(const HeadMemoryLedger&) = delete;
  HeadMemoryLedger& operator=(const HeadMemoryLedger&) = delete;

  // Counts what the connection's unfinished request holds now, taking back by the ledger's rule
  // what exceeds the budget (the connection's own hold when its network holds most).
  void Charge(ReadingHTTPConnection& connection);
  // The connection's hold was taken back: its request reads no more.
  bool IsTakenBack(const ReadingHTTPConnection& connection) const noexcept;
  // A hold was taken back since the last call.
  bool TakeTakenBackNote() noexcept;
  // The head of the connection's request, now in use, keeps what it was counted as a kept hold of
  // the request's record until Release of the record.
  void Keep(ReadingHTTPConnection& connection);
  void Release(ReadingHTTPConnection& connection) noexcept;
  void Release(HTTPRequestParameters& request) noexcept;
  // Gives the heap back after a burst, as said above; HeapReturnAt is when it next may.
  void ReturnHeapAfterBurst(std::int64_t now) noexcept;
  std::int64_t HeapReturnAt() const noexcept { return heapReturnAt_; }

  std::uint64_t Budget() const noexcept { return budget_; }
  std::uint64_t Total() const noexcept { return ledger_.Total(); }
  std::uint64_t HeapReturns() const noexcept { return heapReturns_; }

 private:
  const std::uint64_t budget_;
  HoldLedger ledger_;
  // The most held at once since the heap was last given back, and when it is given back next.
  std::uint64_t peak_ = 0;
  std::int64_t heapReturnAt_ = Clock::kNoDeadline;
  HeapReturn heapReturn_;
  std::uint64_t heapReturns_ = 0;
  bool takenBack_ = false;
};

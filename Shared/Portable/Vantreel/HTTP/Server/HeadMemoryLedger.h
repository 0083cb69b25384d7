#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

class HTTPRequestParameters;
class ReadingHTTPConnection;

// The memory that the server's requests hold on the heap, a hold each of a ledger under the
// connection's client address, within a budget (HTTPServerConfiguration::HeadMemoryBudget): the
// requests it is still reading (their heads' lines and fields, their bodies' first blocks:
// ReadingHTTPConnection::HeldBytes), and the requests in use (what their records keep:
// ReadingHTTPConnection::RecordBytes), whether their heads came whole in one pass or not.
// Charge counts a connection's unfinished request after the reads of each pass, the one that read
// its first bytes among them; TakeForUse counts a request as it goes into use. Each asks room only
// for what the request added since it was last counted. What does not fit takes back what it
// needs by the ledger's max-min rule (HoldLedger::Judge kNow) from the network holding most, its
// largest hold first, unfinished or in use alike, while that network would still hold strictly
// more; when its own network holds most, it gives way itself. A request whose hold was taken back
// ends: an unfinished one reads no more, and the server answers it 503 and closes it after the pass
// (IsTakenBack, TakeTakenBackNote); a request in use is ended through its record's end signal (a
// plug-in's request at its next read of the body) and the server ends an answer of its own under
// way; one refused as it goes into use is answered 503 instead. Each reading connection's hold ends
// once, as the connection leaves the reading connections (ReadingHTTPConnection's destructor calls
// Release), or goes with its request into use, where it ends as the request ends (Release of the
// record).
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

  explicit HeadMemoryLedger(std::uint64_t budget) noexcept;
  HeadMemoryLedger(const HeadMemoryLedger&) = delete;
  HeadMemoryLedger& operator=(const HeadMemoryLedger&) = delete;

  // Counts what the connection's unfinished request holds now, taking back by the ledger's rule
  // what exceeds the budget (the connection's own hold when its network holds most).
  void Charge(ReadingHTTPConnection& connection);
  // The connection's request goes into use: its hold goes to the request's record and counts what
  // the record holds, by the same rule, and the record's end signal (HoldEnd) ends the request
  // when the hold is taken back. False, the hold taken back, when the budget cannot hold it.
  bool TakeForUse(ReadingHTTPConnection& connection);
  // The hold of the connection, or of the request in use, was taken back.
  bool IsTakenBack(const ReadingHTTPConnection& connection) const noexcept;
  bool IsTakenBack(const HTTPRequestParameters& request) const noexcept;
  // A hold was taken back since the last call.
  bool TakeTakenBackNote() noexcept;
  void Release(ReadingHTTPConnection& connection) noexcept;
  void Release(HTTPRequestParameters& request) noexcept;
  // Gives the heap back after a burst, as said above; HeapReturnAt is when it next may.
  void ReturnHeapAfterBurst(std::int64_t now) noexcept;
  std::int64_t HeapReturnAt() const noexcept { return heapReturnAt_; }

  std::uint64_t Budget() const noexcept { return budget_; }
  std::uint64_t Total() const noexcept { return ledger_.Total(); }
  std::uint64_t HeapReturns() const noexcept { return heapReturns_; }

 private:
  // Adds `added` units to the hold of `address` if the ledger's rule finds room for them; else
  // takes the hold back and answers false.
  bool Grow(HoldLedger::HoldId hold, const ClientAddressKey& address, std::uint64_t added);

  const std::uint64_t budget_;
  HoldLedger ledger_;
  // The most held at once since the heap was last given back, and when it is given back next.
  std::uint64_t peak_ = 0;
  std::int64_t heapReturnAt_ = Clock::kNoDeadline;
  HeapReturn heapReturn_;
  std::uint64_t heapReturns_ = 0;
  bool takenBack_ = false;
};

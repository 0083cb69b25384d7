#include "Shared/Portable/Vantreel/HTTP/Server/HeadMemoryLedger.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"

void HeadMemoryLedger::Charge(ReadingHTTPConnection& connection) {
  const std::uint64_t held = connection.HeldBytes();
  std::uint64_t hold = connection.MemoryHold();
  const std::uint64_t charged = connection.ChargedBytes();
  if (held <= charged || ledger_.WasTakenBack(hold)) {
    return;
  }
  const ClientAddressKey& address = connection.Request()->Connection().AddressKey();
  if (hold == 0) {
    hold = ledger_.Open(address);
    connection.SetMemoryHold(hold, 0);
  }
  const HoldLedger::Plan plan =
      ledger_.Judge(address, held - charged, budget_, HoldLedger::Admission::kNow);
  if (ledger_.Carry(plan, [](HoldLedger::HoldId, std::uint64_t) noexcept {})) {
    ledger_.AddFixed(hold, held - charged);
    connection.SetMemoryHold(hold, held);
    peak_ = std::max(peak_, ledger_.Total());
  } else {
    // Nothing may go for it (its network holds the most, or requests in use hold the rest): it
    // gives way itself.
    ledger_.TakeBack(hold);
  }
  takenBack_ = takenBack_ || !plan.victims.empty() || !plan.admitted;
}

bool HeadMemoryLedger::IsTakenBack(const ReadingHTTPConnection& connection) const noexcept {
  return ledger_.WasTakenBack(connection.MemoryHold());
}

bool HeadMemoryLedger::TakeTakenBackNote() noexcept {
  const bool taken = takenBack_;
  takenBack_ = false;
  return taken;
}

void HeadMemoryLedger::Release(ReadingHTTPConnection& connection) noexcept {
  if (connection.MemoryHold() != 0) {
    ledger_.Close(connection.MemoryHold());
    connection.SetMemoryHold(0, 0);
  }
}

void HeadMemoryLedger::Keep(ReadingHTTPConnection& connection) {
  const std::uint64_t charged = connection.ChargedBytes();
  const HoldLedger::HoldId hold = connection.MemoryHold();
  const bool counted = hold != 0 && !ledger_.WasTakenBack(hold);
  Release(connection);
  if (!counted || charged == 0) {
    return;
  }
  HTTPRequestParameters& request = *connection.Request();
  const HoldLedger::HoldId kept = ledger_.OpenKept(request.Connection().AddressKey());
  request.SetMemoryHold(kept);
  ledger_.AddFixed(kept, charged);
}

void HeadMemoryLedger::Release(HTTPRequestParameters& request) noexcept {
  if (request.MemoryHold() != 0) {
    ledger_.Close(request.MemoryHold());
    request.SetMemoryHold(0);
  }
}

void HeadMemoryLedger::ReturnHeapAfterBurst(std::int64_t now) noexcept {
  if (heapReturn_.IsUnderWay()) {
    // A step a pass, each short: the connections are served between them.
    if (heapReturn_.Step()) {
      ++heapReturns_;
      peak_ = ledger_.Total();
      heapReturnAt_ = Clock::kNoDeadline;
    } else {
      heapReturnAt_ = now;
    }
    return;
  }
  if (peak_ < kHeapReturnBytes || ledger_.Total() > peak_ / 8) {
    heapReturnAt_ = Clock::kNoDeadline;
    return;
  }
  if (heapReturnAt_ == Clock::kNoDeadline) {
    // The answers of the last requests may still free their buffers in the passes that follow.
    heapReturnAt_ = now + kHeapReturnDelay;
  } else if (now >= heapReturnAt_) {
    heapReturn_.Begin();
    heapReturnAt_ = now;
  }
}

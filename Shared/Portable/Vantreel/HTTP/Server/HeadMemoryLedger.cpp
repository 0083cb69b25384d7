/*
 * Keeps the memory of connections still being read, and of the requests that come from them,
 * within one budget. Charge raises a connection's hold as its buffers grow, TakeForUse passes the
 * hold to the request, and Release closes it at whichever of the two has it. Growth goes through
 * Grow, which can cost other holds or the asking one their memory; callers find out through
 * IsTakenBack or a false from TakeForUse. The peak recorded there later tells ReturnHeapAfterBurst
 * whether a heap return is worthwhile.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HeadMemoryLedger.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"

namespace {

[[noreturn]] void RaiseMemoryTakenBack() { throw MemoryTakenBack(); }

}  // namespace

HeadMemoryLedger::HeadMemoryLedger(std::uint64_t budget) noexcept
    : budget_(budget), ledger_(&RaiseMemoryTakenBack) {}

void HeadMemoryLedger::Charge(ReadingHTTPConnection& connection) {
  const std::uint64_t held = connection.HeldBytes();
  std::uint64_t hold = connection.MemoryHold();
  const std::uint64_t charged = connection.ChargedBytes();
  // Charges only rise here; a surplus stays until TakeForUse settles it.
  if (held <= charged || ledger_.WasTakenBack(hold)) {
    return;
  }
  const ClientAddressKey& address = connection.Request()->Connection().AddressKey();
  if (hold == 0) {
    hold = ledger_.Open(address);
  }
  // The hold is stored even when Grow refuses, so that IsTakenBack can find it and Release can
  // close it.
  connection.SetMemoryHold(hold, Grow(hold, address, held - charged) ? held : charged);
}

bool HeadMemoryLedger::TakeForUse(ReadingHTTPConnection& connection) {
  HoldLedger::HoldId hold = connection.MemoryHold();
  if (ledger_.WasTakenBack(hold)) {
    return false;
  }
  HTTPRequestParameters& request = *connection.Request();
  const ClientAddressKey& address = request.Connection().AddressKey();
  const std::uint64_t bytes = ReadingHTTPConnection::RecordBytes(request);
  const std::uint64_t charged = connection.ChargedBytes();
  if (hold == 0) {
    hold = ledger_.Open(address);
    // Stored before Grow can fail, so that the connection's Release still closes the new hold.
    connection.SetMemoryHold(hold, 0);
  }
  if (bytes > charged) {
    if (!Grow(hold, address, bytes - charged)) {
      return false;
    }
  } else {
    // Its line buffers stay behind with the reading connection.
    ledger_.LowerFixed(hold, charged - bytes);
  }
  ledger_.SetEnd(hold, &request.HoldEnd());
  request.SetMemoryHold(hold);
  // The request owns the hold from here; a number left behind would let the connection's Release
  // close it too.
  connection.SetMemoryHold(0, 0);
  return true;
}

bool HeadMemoryLedger::Grow(HoldLedger::HoldId hold, const ClientAddressKey& address,
                            std::uint64_t added) {
  const HoldLedger::Plan plan = ledger_.Judge(address, added, budget_, HoldLedger::Admission::kNow);
  // Stays set over several calls until TakeTakenBackNote reads and clears it.
  takenBack_ = takenBack_ || !plan.victims.empty() || !plan.admitted;
  if (!ledger_.Carry(plan, [](HoldLedger::HoldId, std::uint64_t) noexcept {})) {
    // Nothing may go for it (its network holds the most): it gives way itself.
    ledger_.TakeBack(hold);
    return false;
  }
  ledger_.AddFixed(hold, added);
  peak_ = std::max(peak_, ledger_.Total());
  return true;
}

bool HeadMemoryLedger::IsTakenBack(const ReadingHTTPConnection& connection) const noexcept {
  return ledger_.WasTakenBack(connection.MemoryHold());
}

bool HeadMemoryLedger::IsTakenBack(const HTTPRequestParameters& request) const noexcept {
  return ledger_.WasTakenBack(request.MemoryHold());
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
      // Starting again from the present total keeps the same burst from causing a second return.
      peak_ = ledger_.Total();
      heapReturnAt_ = Clock::kNoDeadline;
    } else {
      heapReturnAt_ = now;
    }
    return;
  }
  // After a large enough peak, say 64 MB, the total must fall to 8 MB or less. Rising above that
  // during the delay cancels the wait.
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

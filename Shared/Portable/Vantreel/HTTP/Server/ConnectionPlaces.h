#pragma once
#include <cstdint>
#include <utility>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class AcceptedSocket;

// The places of the server's connection table: a unit each of a ledger under the connection's
// client address (AcceptedSocket::AddressKey), held from the accept until the connection leaves the
// table (closed, or taken by FilterRequest), moved with the connection through its requests in use
// and kept connections (AcceptedSocket::PlaceHold). A place taken back for a newcomer counts for no
// address until the request that had it ends. Each reading connection gives its place back once,
// as it leaves the reading connections without a request in use (ReadingHTTPConnection's
// destructor calls Release); a request in use gives it back when it ends unkept.
// Changed says whether a place was taken or given back since the server last judged the newcomers
// that wait for one.
// Ownership: borrows nothing. Threads: the pump thread only.
class ConnectionPlaces {
 public:
  ConnectionPlaces() = default;
  ConnectionPlaces(const ConnectionPlaces&) = delete;
  ConnectionPlaces& operator=(const ConnectionPlaces&) = delete;

  // A place for the connection under its address key.
  void Take(AcceptedSocket& connection);
  // Gives the connection's place back (nothing when it holds none).
  void Release(AcceptedSocket& connection) noexcept;
  // Takes the place of a request in use back for a newcomer.
  void TakeBack(const AcceptedSocket& connection) noexcept;
  bool IsTakenBack(const AcceptedSocket& connection) const noexcept;

  std::uint64_t Total() const noexcept { return ledger_.Total(); }
  std::uint64_t HeldBy(const ClientAddressKey& address) const noexcept {
    return ledger_.HeldBy(address);
  }
  // The holders that would still hold strictly more than a newcomer of `asker` once it has a
  // place, in the ledger's order (HoldLedger::VisitHoldersAbove).
  template <class Visit>
  bool VisitHoldersAbove(const ClientAddressKey& asker, Visit&& visit) const {
    return ledger_.VisitHoldersAbove(asker, 1, std::forward<Visit>(visit));
  }
  const HoldLedger& Ledger() const noexcept { return ledger_; }

  // A place was taken or given back since the last call (or MarkChanged: something else that a
  // newcomer's judgement depends on changed).
  bool TakeChanged() noexcept {
    const bool changed = changed_;
    changed_ = false;
    return changed;
  }
  bool IsChanged() const noexcept { return changed_; }
  void MarkChanged() noexcept { changed_ = true; }

 private:
  HoldLedger ledger_;
  bool changed_ = false;
};

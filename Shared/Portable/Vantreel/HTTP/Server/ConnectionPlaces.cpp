/*
 * Gives each accepted connection one unit in the ledger and stores the hold's id in the connection
 * itself. TakeBack leaves that id in place, so IsTakenBack can still ask about it and Release must
 * still close it.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaces.h"

#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"

void ConnectionPlaces::Take(AcceptedSocket& connection) {
  const HoldLedger::HoldId hold = ledger_.Open(connection.AddressKey());
  ledger_.AddFixed(hold, 1);
  connection.SetPlaceHold(hold);
  changed_ = true;
}

void ConnectionPlaces::Release(AcceptedSocket& connection) noexcept {
  // An id of 0 means no hold, so a second Release does nothing.
  if (connection.PlaceHold() == 0) {
    return;
  }
  ledger_.Close(connection.PlaceHold());
  connection.SetPlaceHold(0);
  changed_ = true;
}

void ConnectionPlaces::TakeBack(const AcceptedSocket& connection) noexcept {
  ledger_.TakeBack(connection.PlaceHold());
  changed_ = true;
}

bool ConnectionPlaces::IsTakenBack(const AcceptedSocket& connection) const noexcept {
  return ledger_.WasTakenBack(connection.PlaceHold());
}

/*
 * Counts registrations per network: an address is reduced to the first address of its widest
 * network, whose key finds that network's hold in the ledger; Add and Remove raise and lower the
 * hold by one, and Admit only judges it.
 */
#include "Relay/ClientRegister/RegistrationShares.h"

AddressNetworks::Network RegistrationShares::NetworkOf(const IPAddress& address) noexcept {
  return AddressNetworks::WidestOf(ClientAddressKey::Of(address));
}

ClientAddressKey RegistrationShares::KeyOf(const IPAddress& address) noexcept {
  return ClientAddressKey::Of(NetworkOf(address).FirstAddress());
}

void RegistrationShares::Add(const IPAddress& address) {
  const ClientAddressKey network = KeyOf(address);
  auto found = holds_.find(network);
  if (found == holds_.end()) {
    found = holds_.emplace(network, ledger_.OpenKept(network)).first;
  }
  ledger_.AddFixed(found->second, 1);
}

void RegistrationShares::Remove(const IPAddress& address) noexcept {
  const auto found = holds_.find(KeyOf(address));
  if (found == holds_.end()) {
    return;
  }
  ledger_.LowerFixed(found->second, 1);
  // The hold is closed before its map entry goes, as the entry carries its ID.
  if (ledger_.Fixed(found->second) == 0) {
    ledger_.Close(found->second);
    holds_.erase(found);
  }
}

RegistrationShares::Verdict RegistrationShares::Admit(const IPAddress& address, std::uint64_t count,
                                                      std::uint64_t bound) const {
  if (count >= bound) {
    return Verdict::kAtBound;
  }
  // Kept holds: the judgement takes nothing back.
  if (ledger_.Judge(KeyOf(address), 1, bound, HoldLedger::Admission::kKeepingReserve).admitted) {
    return Verdict::kKept;
  }
  // With 700 counted, a network holding all 700 is alone; one holding 500 holds more.
  return HeldBy(address) == ledger_.Total() ? Verdict::kNetworkAlone : Verdict::kNetworkHoldsMore;
}

std::uint64_t RegistrationShares::HeldBy(const IPAddress& address) const noexcept {
  return ledger_.HeldBy(KeyOf(address));
}

#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The registration list's registrations by network, and whether one more new computer of a
// network may be kept under the list's bound.
// Attribution: a registration counts for the widest network of the address it last came from (an
// IPv4 /24, an IPv6 /32; an IPv4-mapped address as IPv4), from the moment the list took it (or
// loaded it at its start) until the list drops it; a computer counts once: registering again from
// another network moves it there. The counts live in a HoldLedger, one kept hold per network, so
// that networks compare as every shared resource compares them; nothing is ever taken back.
// Admission (Admit), for a list that holds `count` of `bound` registrations: none at the bound;
// else the ledger's reserve rule (HoldLedger::Judge, kKeepingReserve) within the bound: while more
// than its last eighth would stay free after one more, anyone's new computer is kept; within that
// last eighth, a network's new computer is kept only while its network would then hold no more
// than the least other network (a tie is kept), and never from a network alone, so a flood of new
// computers from one network stops at seven eighths of the bound, across restarts too, while other
// networks' go on up to the bound. The addresses within one network share its count: a flood
// spread over the addresses of one /24 is one flood.
// Costs: one hold and its ledger nodes per network the registrations come from (about a kilobyte
// each), not per registration.
// Threads: none; the list's lock guards every call.
class RegistrationShares {
 public:
  // Refused near the bound: the network would then hold more than another that holds some
  // (kNetworkHoldsMore), or it holds every registration counted (kNetworkAlone), the last eighth
  // being kept for other networks.
  enum class Verdict { kKept, kAtBound, kNetworkHoldsMore, kNetworkAlone };

  // The network a registration from the address counts in: its widest (AddressNetworks.h).
  static AddressNetworks::Network NetworkOf(const IPAddress& address) noexcept;

  // One more, or one fewer, registration of the address's network.
  void Add(const IPAddress& address);
  void Remove(const IPAddress& address) noexcept;

  // Whether a computer new to the list, from `address`, is kept when the list holds `count`
  // registrations under `bound`.
  Verdict Admit(const IPAddress& address, std::uint64_t count, std::uint64_t bound) const;

  // The registrations of the address's network.
  std::uint64_t HeldBy(const IPAddress& address) const noexcept;
  // Every registration counted.
  std::uint64_t Total() const noexcept { return ledger_.Total(); }

 private:
  // The key of the network's hold: its first address.
  static ClientAddressKey KeyOf(const IPAddress& address) noexcept;

  HoldLedger ledger_;
  std::map<ClientAddressKey, HoldLedger::HoldId> holds_;
};

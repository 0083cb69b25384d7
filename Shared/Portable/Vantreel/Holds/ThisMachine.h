#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The relay's own machine as every share and every door counts it: one host of its own, whatever
// address it comes from (loopback, 127.0.0.1 or ::1, or one of the machine's own addresses), so
// that it is its own network in every ledger (the server's connection places, the memory of
// unfinished requests and the plug-ins' threads, the report buffer and the fast results queue, the
// forwarders' judgement of whose posts the parent refuses), never the /24 (or /32) of a client
// beside it. It counts as ::1 (Address): an address whose widest network, ::/32 ("this machine",
// AddressNetworks.h), no client shares. Its requests are judged like any other network's, only
// never for another's. Other loopback addresses (127.0.0.2) are clients like any other.
// This is the one reading of "the relay's own machine" for a client: the server asks it once at
// each accept (KeyOf), and every road that judges a request by its client, the plug-ins among
// them, reads the answer from the connection's key (IsKeyOfThisMachine), never the address again.
// Ownership: keeps the machine's addresses as last listed. Threads: any; the list is read under
// its lock, at most once every kListInterval (an address added meanwhile counts from then on).
class ThisMachine {
 public:
  using AddressList = std::vector<IPAddress> (*)();
  // How long the machine's addresses are kept before they are listed again.
  static constexpr std::int64_t kListInterval = 60'000'000;

  // `addresses` lists the machine's addresses (MachineAddresses, Platform/MachineAddresses.h, for
  // the system's); null, or a list that fails, is taken as none: loopback alone is this machine.
  explicit ThisMachine(AddressList addresses);
  ThisMachine(const ThisMachine&) = delete;
  ThisMachine& operator=(const ThisMachine&) = delete;

  // The address a request of `client` counts as: Address() for the relay's own machine, else
  // `client` as it is.
  IPAddress CountedAddress(const IPAddress& client);
  // The key of every per-address rule for a connection of `client`: that of CountedAddress.
  ClientAddressKey KeyOf(const IPAddress& client) {
    return ClientAddressKey::Of(CountedAddress(client));
  }
  // The key is the one KeyOf gives the relay's own machine.
  static bool IsKeyOfThisMachine(const ClientAddressKey& key) noexcept {
    return key == ClientAddressKey::Of(Address());
  }

  // ::1.
  static IPAddress Address() noexcept;
  // The widest network of Address().
  static AddressNetworks::Network WidestNetwork() noexcept;

 private:
  bool IsOwnAddress(const IPAddress& client);

  AddressList list_;
  Mutex lock_;
  // Guarded by lock_: the addresses as listed, unmapped, and when (0: never).
  std::vector<IPAddress> addresses_;
  std::int64_t listedAt_ = 0;
  bool listed_ = false;
};

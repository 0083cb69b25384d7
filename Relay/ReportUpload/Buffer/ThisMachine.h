#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The relay's own machine as the report road counts what it posts: one host of its own, whatever
// address it posts from (loopback, 127.0.0.1 or ::1, or one of the machine's own addresses), so
// that for every share and every door of the report buffer and the fast results queue, and for
// the forwarders' judgement of whose posts the parent refuses, it is its own network, never the
// /24 (or /32) of a client beside it. It posts as ::1 (Address): an address whose widest network,
// ::/32 ("this machine", AddressNetworks.h), no client shares. Its posts are judged like any other
// network's (the parent may refuse them too), only never for another's.
// Ownership: keeps the machine's addresses as last listed. Threads: any; the list is read under
// its lock, at most once every kListInterval (an address added meanwhile counts from then on).
class ThisMachine {
 public:
  using AddressList = std::vector<IPAddress> (*)();
  // How long the machine's addresses are kept before they are listed again.
  static constexpr std::int64_t kListInterval = 60'000'000;

  // `addresses` lists the machine's addresses (MachineAddresses by default); a list that fails is
  // taken as none, loopback staying this machine.
  explicit ThisMachine(AddressList addresses = nullptr);
  ThisMachine(const ThisMachine&) = delete;
  ThisMachine& operator=(const ThisMachine&) = delete;

  // The address a post of `client` counts as: Address() for the relay's own machine, else
  // `client` as it is.
  IPAddress PosterAddress(const IPAddress& client);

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

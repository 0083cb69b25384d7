#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Which networks a line of one kind was said for (a take-back, a refusal, a full table), so that
// it is said once for each network, an address counted in its widest (AddressNetworks.h): the
// first kNetworksNamed networks each by name, then one line for all the others. Networks are keys
// an outsider chooses, so ever new ones cost bounded memory and one line in all, and never push a
// network already said out of the memory to be said again. A network is said again only once it
// is forgotten (Forget: the condition cleared for it).
// Threads: any; the memory's lock is held only to look up and change it, never while a line is
// written.
class NetworksSaid {
 public:
  static constexpr std::size_t kNetworksNamed = 256;
  // What the caller says now of a network (Hear).
  enum class Say {
    kNothing,  // said already (by name, or in the line for the others)
    kNetwork,  // its line, naming the network
    kOthers,   // the one line for the networks past the first kNetworksNamed
  };

  NetworksSaid() = default;
  NetworksSaid(const NetworksSaid&) = delete;
  NetworksSaid& operator=(const NetworksSaid&) = delete;

  // Notes the network as heard (the address's widest) and answers what to say of it.
  Say Hear(const ClientAddressKey& address) { return Hear(AddressNetworks::WidestOf(address)); }
  Say Hear(const AddressNetworks::Network& network);
  // The network may be said again; once the memory has room, so may the line for the others.
  void Forget(const ClientAddressKey& address);
  // Nothing is remembered (a caller may spare the work of finding what to forget).
  bool IsEmpty() const { return said_.IsEmpty(); }

 private:
  using Memory = SaidOnce<AddressNetworks::Network>;
  Memory said_{kNetworksNamed, Memory::Full::kKeepFirst};
};

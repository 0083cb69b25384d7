#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// One address and port a server of this process listens on, as it was bound: a specific address,
// or the all-zero address of its family ("::" takes IPv4 too, as the server binds it with
// IPV6_V6ONLY 0).
struct ListeningEndpoint {
  IPAddress address;
  std::uint16_t port = 0;
};

// Where this process's own HTTP server listens, so that the requests it sends can tell a peer
// from itself. The server start sets the endpoints once its sockets are open; until then there are
// none, and nothing is this server. A connection to an address and port reaches an endpoint when
// the ports are equal and:
// - the endpoint's address is specific: the addresses are equal (IPv4-mapped forms as their IPv4
//   address, zones ignored);
// - it is "::": the address is a loopback (127.0.0.0/8, ::1) or one of this machine's addresses;
// - it is "0.0.0.0": the same, of IPv4 addresses only.
// An unspecified address is taken as the kernel dials it: 0.0.0.0 as 127.0.0.1, :: as ::1.
// Ownership: made by the run before the requester that asks it and the server start that fills it,
// and outlives both. Threads: any; one lock guards the endpoints and is held only to copy them.
class ListeningEndpoints {
 public:
  // This machine's addresses, asked only for a connection that a wildcard endpoint's port matches.
  using MachineAddressList = std::vector<IPAddress> (*)();

  explicit ListeningEndpoints(MachineAddressList machineAddresses = nullptr);
  ListeningEndpoints(const ListeningEndpoints&) = delete;
  ListeningEndpoints& operator=(const ListeningEndpoints&) = delete;

  // The server's endpoints now; replaces the ones set before.
  void Set(std::vector<ListeningEndpoint> endpoints);
  // A number that changes with every Set, so that a decision taken on the endpoints can be kept
  // until they change.
  std::uint64_t Version() const;
  // Whether a connection to the address and port would reach one of the endpoints. Raises what
  // the machine address list raises (SocketError).
  bool Reaches(const IPAddress& address, std::uint16_t port) const;

 private:
  struct State {
    std::vector<ListeningEndpoint> endpoints;
    std::uint64_t version = 0;
  };
  MachineAddressList machineAddresses_;
  MutexGuarded<State> state_;
};

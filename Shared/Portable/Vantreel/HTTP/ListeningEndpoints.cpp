/*
 * Decides whether a connection to an address and port would end at this process's own listeners.
 * Set swaps in a new list and raises the version under one lock; Reaches copies the list under
 * that lock and compares outside it. Exact and loopback matches are settled from the copy alone,
 * and the machine's addresses are fetched only when a wildcard endpoint at that port leaves the
 * question open.
 */
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

namespace {

// The address as the kernel dials it: IPv4-mapped as IPv4, unspecified as the loopback of its
// family; zones dropped.
IPAddress Dialled(IPAddress address) {
  address.UnmapIPv4();
  if (address.IsZero()) {
    return address.IsIPv6() ? IPAddress(IPAddress::IPv6{{0, 0, 0, 0, 0, 0, 0, 1}})
                            : IPAddress(IPAddress::IPv4{{127, 0, 0, 1}});
  }
  return address;
}

bool SameBytes(const IPAddress& a, const IPAddress& b) {
  return a.IsIPv6() == b.IsIPv6() && a.AddressBytes() == b.AddressBytes();
}

bool IsAnyLoopback(const IPAddress& address) {
  const auto& bytes = address.AddressBytes();
  if (!address.IsIPv6()) {
    // An IPv4 address sits in the last four of the sixteen bytes, so byte 12 is its first octet.
    return bytes[12] == 127;
  }
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

}  // namespace

ListeningEndpoints::ListeningEndpoints(MachineAddressList machineAddresses)
    : machineAddresses_(machineAddresses != nullptr ? machineAddresses : &MachineAddresses) {}

void ListeningEndpoints::Set(std::vector<ListeningEndpoint> endpoints) {
  const auto state = state_.Lock();
  state->endpoints = std::move(endpoints);
  ++state->version;
}

std::uint64_t ListeningEndpoints::Version() const { return state_.Lock()->version; }

bool ListeningEndpoints::Reaches(const IPAddress& address, std::uint16_t port) const {
  const std::vector<ListeningEndpoint> endpoints = state_.Lock()->endpoints;
  const IPAddress dialled = Dialled(address);
  bool wildcardAtPort = false;
  for (const ListeningEndpoint& endpoint : endpoints) {
    if (endpoint.port != port) {
      continue;
    }
    IPAddress bound = endpoint.address;
    bound.UnmapIPv4();
    if (bound.IsZero()) {
      const bool takesFamily = bound.IsIPv6() || !dialled.IsIPv6();
      if (takesFamily && IsAnyLoopback(dialled)) {
        return true;
      }
      // No return yet: a later endpoint may match exactly and spare the address lookup.
      wildcardAtPort = wildcardAtPort || takesFamily;
    } else if (SameBytes(bound, dialled)) {
      return true;
    }
  }
  if (!wildcardAtPort) {
    return false;
  }
  // A wildcard endpoint takes the connection's family: it reaches it at any address of this
  // machine.
  for (IPAddress own : machineAddresses_()) {
    own.UnmapIPv4();
    if (SameBytes(own, dialled)) {
      return true;
    }
  }
  return false;
}

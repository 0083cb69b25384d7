#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// What the reservations of each client address hold ahead of their bytes, against one share of a
// limit for all the reservations of an address together (the report buffer's BufferDirectoryUsage,
// the fast results' QueryResultQueue), so that one client that sends slowly on purpose keeps no
// more than its share from the others.
// Threads: none of its own; the owner's lock guards every call.
class AddressShares {
 public:
  using Key = std::pair<std::uint8_t, std::array<std::uint8_t, 16>>;

  static Key KeyOf(const IPAddress& client) noexcept {
    return Key(client.Family(), client.AddressBytes());
  }

  // Takes for `client` as much of `bytes` as `share`, less what the address holds already, leaves;
  // answers what it took.
  std::uint64_t Take(const Key& client, std::uint64_t bytes, std::uint64_t share) {
    const auto found = held_.find(client);
    const std::uint64_t held = found == held_.end() ? 0 : found->second;
    const std::uint64_t taken = std::min(bytes, share > held ? share - held : 0);
    if (taken != 0) {
      held_[client] += taken;
    }
    return taken;
  }
  // Gives back what Take took for `client`.
  void Give(const Key& client, std::uint64_t bytes) noexcept {
    if (bytes == 0) {
      return;
    }
    const auto found = held_.find(client);
    if (found == held_.end()) {
      return;
    }
    found->second -= std::min(bytes, found->second);
    if (found->second == 0) {
      held_.erase(found);
    }
  }

 private:
  std::map<Key, std::uint64_t> held_;
};

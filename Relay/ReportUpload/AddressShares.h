#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// What the requests of each client address (ClientAddressKey) hold ahead of their bytes, within one
// limit that written bytes and these holds share (the report buffer's BufferDirectoryUsage, the
// fast results' QueryResultQueue, an upload buffer's). A request holds at most kBlockBytes ahead:
// taken when it begins, used up as its bytes come; what it writes beyond that it takes from the
// free room as it writes it. So a request that sends nothing holds one block, not what it declares.
// The holds of an address are bounded only while others wait: an address may hold whatever room
// nobody else asks for, and a request of another address that finds too little free room takes
// back (Reclaim) the holds of the address holding the most ahead, while that address holds more
// than the asker's own would with what it asks. A request whose hold was taken back finds it gone
// when its bytes come, and takes them from the free room like any other growth.
// Threads: none of its own; the owner's lock guards every call.
class AddressShares {
 public:
  // The most a request holds ahead of its bytes.
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;

  // One request's hold; 0 is none.
  using HoldId = std::uint64_t;

  // A new hold of `bytes` for a request of `client` (none for 0 bytes).
  HoldId Add(const ClientAddressKey& client, std::uint64_t bytes);
  // What the hold has left: 0 once used up, taken back or removed.
  std::uint64_t Ahead(HoldId hold) const noexcept;
  // Uses up to `bytes` of what the hold has left, as the request writes them; answers how many.
  std::uint64_t Use(HoldId hold, std::uint64_t bytes) noexcept;
  // Drops what the hold has left: its request ended.
  void Remove(HoldId hold) noexcept;
  // Takes back, for a request of `client` that asks `asked` bytes and finds `needed` of them
  // missing from the free room, the holds of the address that holds the most ahead, one by one
  // (the largest first), while that address is not the asker's and holds more than the asker's
  // would with `asked` more; answers the bytes taken back, which may be fewer than `needed`.
  std::uint64_t Reclaim(const ClientAddressKey& client, std::uint64_t asked, std::uint64_t needed);

  // What every hold has left.
  std::uint64_t Total() const noexcept { return total_; }
  // What the holds of `client` have left.
  std::uint64_t AheadOf(const ClientAddressKey& client) const noexcept;

 private:
  struct Hold {
    ClientAddressKey client;
    std::uint64_t ahead;
  };
  // Lowers the hold by `bytes` (at most what it has), dropping it at 0.
  void Lower(std::map<HoldId, Hold>::iterator hold, std::uint64_t bytes) noexcept;

  std::map<HoldId, Hold> holds_;                          // those with bytes left
  std::map<ClientAddressKey, std::uint64_t> perAddress_;  // addresses with bytes left
  std::uint64_t total_ = 0;
  HoldId lastHold_ = 0;
};

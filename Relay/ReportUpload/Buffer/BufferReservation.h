#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class BufferDirectoryUsage;

// A request's share of a buffer's limits (BufferDirectoryUsage::TryReserve): the handle of the
// request's holds of the usage's ledger of files and of its ledger of bytes, through which the
// request counts what it writes as it writes it, each unit once, and waits for room as the usage
// says. Each operation is the usage's of the same name for this request (BufferDirectoryUsage.h,
// "A request's share"). Moved, never copied.
// Ownership: borrows the usage, which must outlive it (and, through it, the request's end signal
// and the service's stop event given to TryReserve). Threads: the request's; the usage guards
// what it counts.
class BufferReservation {
 public:
  // Made by BufferDirectoryUsage::TryReserve for the request of `request`.
  BufferReservation(BufferDirectoryUsage& usage, std::uint64_t request) noexcept
      : usage_(&usage), request_(request) {}
  BufferReservation(BufferReservation&& other) noexcept
      : usage_(other.usage_), request_(other.request_) {
    other.usage_ = nullptr;
  }
  BufferReservation& operator=(BufferReservation&&) = delete;
  // Gives back what it holds: the reports it did not publish count no more (their files are
  // dropped), those it published and neither handed over nor withdrew stay in the buffer's own
  // count, and its block ahead goes back to the free room.
  ~BufferReservation();

  // Counts `files` files and `bytes` written bytes more for the request: the bytes out of what it
  // holds ahead first, the rest from the free room (taking requests of other addresses back as the
  // usage says, or waiting for room as it says) when the tree then holds at most the limits the
  // reservation was made under; false, with nothing counted, otherwise, and always once the
  // request was taken back. A request that writes into the tree (an upload) hands both to the
  // buffer's own count at once. Counting any is useful work.
  bool TryGrow(std::uint64_t files, std::uint64_t bytes);
  // The report `report` of `bytes` bytes that the request counted was published into the walked
  // tree: it stays the request's until it hands it over or withdraws it, and the buffer's own
  // count, which a walk may give it too, leaves it out meanwhile. Called only once it is in the
  // tree: a walk that starts before this and lists its folder before it arrives would miss it.
  // Useful work. A report the usage cannot note (memory) counts as nobody's once kept.
  void Publish(const FileLocation& report, std::uint64_t bytes) noexcept;
  // The request keeps what it published: it leaves the request's holds to count as its address's
  // (BufferDirectoryUsage.h). False, handing nothing over, when the request was taken back: it
  // must withdraw them.
  bool HandOver() noexcept;
  // What the request published was deleted: it counts no more, from now.
  void Withdraw() noexcept;
  // What the request published and neither handed over nor withdrew counts as its address's (a
  // request that fails otherwise keeps its reports), whatever took it back.
  void Release() noexcept;
  // A ledger took the request back.
  bool WasTakenBack();
  // What it holds ahead of its bytes now.
  std::uint64_t AheadBytes();
  // The request stored nothing for HoldLedger::kUsefulWindow.
  bool IsUseless();

 private:
  BufferDirectoryUsage* usage_;  // null once moved from
  std::uint64_t request_;
};

#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Holds/HoldEndSignal.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class BufferDirectoryUsage;

// A request's share of a buffer's limits (BufferDirectoryUsage::TryReserve): a hold of the usage's
// ledger of files and one of its ledger of bytes, through which the request counts what it writes
// as it writes it, each unit once, and waits for room as the usage says. Moved, never copied.
// Ownership: borrows the usage, the request's end signal and the service's stop event, which must
// outlive it. Threads: the request's; the usage's lock guards what it counts.
class BufferReservation {
 public:
  BufferReservation(BufferReservation&& other) noexcept;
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
  friend class BufferDirectoryUsage;
  BufferReservation(BufferDirectoryUsage& usage, std::uint64_t maxCount, std::uint64_t maxBytes,
                    const ClientAddressKey& client, bool writesIntoTree, HoldEndSignal* end,
                    const Event* stop, HoldLedger::HoldId fileHold, HoldLedger::HoldId hold) noexcept
      : usage_(&usage),
        maxCount_(maxCount),
        maxBytes_(maxBytes),
        client_(client),
        writesIntoTree_(writesIntoTree),
        end_(end),
        stop_(stop),
        fileHold_(fileHold),
        hold_(hold) {}
  // Under the value lock.
  bool WasTakenBackLocked() const noexcept;
  // Takes `files` files and `bytes` bytes of room for the request as the usage says, waiting for
  // it when it may; `ahead` holds the bytes ahead of its work (spare), else they are written
  // (TryGrow). False when the room is refused or the request was taken back; `waited` tells
  // whether it waited for room. Raises HTTPPlugInAbortException when the stop ends a wait.
  bool Take(std::uint64_t files, std::uint64_t bytes, bool ahead, bool& waited);
  // Under the value lock: what Take counts once the room is there.
  void CountLocked(std::uint64_t files, std::uint64_t bytes, bool ahead);
  // Under the value lock: the request waits no more.
  void UnclaimLocked() noexcept;

  BufferDirectoryUsage* usage_;  // null once moved from
  std::uint64_t maxCount_;
  std::uint64_t maxBytes_;
  ClientAddressKey client_;
  bool writesIntoTree_;
  HoldEndSignal* end_;
  // The service's stop event (null: none); a wait for room ends when it is set.
  const Event* stop_;
  HoldLedger::HoldId fileHold_;
  HoldLedger::HoldId hold_;
  // Guarded by the usage's value lock: the reports it counts, not yet published, and those it
  // published and still holds (the key of each file and its bytes; key 0: not noted).
  std::uint64_t files_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> published_;
  std::uint64_t publishedBytes_ = 0;
};

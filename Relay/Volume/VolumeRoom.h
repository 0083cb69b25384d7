#pragma once
#include <atomic>
#include <cstdint>

#include "Relay/Volume/VolumeSpace.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The room on the relay's volume promised to the writers of outside bytes that run at once (the
// download transfers; the gathers' answers, unpacks, copies and archives; the inbox's unpacks; the
// mailbox files; the uploads; the health check's unpacks), so that together they stay above the
// free-space margin that report intake keeps (VolumeSpace::WouldPassMargin). The run sequence
// makes one and hands it to every such writer, which asks it through a Claim, most through the
// file layer's WriteRoom (VolumeWriteRoom); tests make their own over a reading of their own.
// Threads: any; the count is atomic and the reading is called on the writers' threads.
class VolumeRoom {
 public:
  // How many bytes one reading of the free space finds room for: a reading costs a system call,
  // a block a compare.
  static constexpr std::uint64_t kCheckBytes = 4ull << 20;

  explicit VolumeRoom(VolumeSpaceRead read = &ReadVolumeSpace) : read_(std::move(read)) {}
  VolumeRoom(const VolumeRoom&) = delete;
  VolumeRoom& operator=(const VolumeRoom&) = delete;

  // One writer's share of the room, for one file: the writer asks before each block it writes.
  // The room it was promised stays in the count until its next reading (by then the bytes are on
  // the volume and in the reading) or its end. Borrows the room, which outlives it.
  // Threads: the writer's.
  class Claim {
   public:
    Claim(VolumeRoom& room, const FileLocation& file) : room_(&room), file_(file) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { GiveBack(); }

    // Before a block of `bytes` is written, with at most `left` bytes (the block's included) still
    // to come from the writer. True at a compare while the room found covers the block; else the
    // free space of the file's volume is read once, and the block and up to kCheckBytes after it
    // (no more than `left`) are promised, counted with what the other claims hold: false when
    // that would leave less than the margin (and this claim then holds nothing). The reading's
    // own failure raises (ReadVolumeSpace).
    bool Take(std::uint64_t bytes, std::uint64_t left = UINT64_MAX);
    // Gives the room back; the next Take reads the volume again.
    void GiveBack() noexcept;

   private:
    VolumeRoom* room_;
    FileLocation file_;
    // The bytes taken, and the count up to which the last reading found room.
    std::uint64_t taken_ = 0;
    std::uint64_t roomUpTo_ = 0;
    std::uint64_t promisedHere_ = 0;
  };

  // The room the claims hold now.
  std::uint64_t PromisedBytes() const noexcept { return promised_.load(); }
  // Reads the free space of the volume of `location` once: `bytes` more, beside the room the
  // claims hold now, would leave less than the margin. For a writer that refuses what cannot fit
  // before it takes any room (report intake, by a body's declared length); raises as the reading.
  bool WouldPassMargin(const FileLocation& location, std::uint64_t bytes) const;

 private:
  const VolumeSpaceRead read_;
  std::atomic<std::uint64_t> promised_{0};
};

#pragma once
#include <cstdint>

#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The volume's shared room (VolumeRoom) as one writer's WriteRoom: the writer's blocks, of one or
// more files, are asked of one claim (VolumeRoom::Claim) on the volume that holds `location`, which
// must exist when the first block is asked for. A block that would leave less free space than
// report intake's margin is refused before it is written: the room calls `refuse` with `location`,
// which raises the writer's own failure (RaiseVolumeMarginReached unless the writer names another:
// a gather ends as for an answer past its bound, a download with DownloadVolumeTooFull). The
// reading's own failure raises the file error.
// `mostBytes` is the most the writer expects to write through the room: each reading promises no
// more than what is left of it (a block is always promised whole), so a small writer on a volume
// close to its margin is not refused for the room a large one would need. A writer that writes
// more than it expected is still asked block by block; past it, each block costs a reading. 0
// makes every block a reading of its own and holds nothing ahead of what the writer brought (a
// client's body, which may come slowly).
// The room still promised goes back when the object goes.
// Ownership: borrows the room, which outlives it. Threads: the writer's.
class VolumeWriteRoom : public WriteRoom {
 public:
  // Raises the writer's failure for a block refused on the volume of `location`; never returns.
  using Refusal = void (*)(const FileLocation& location);

  VolumeWriteRoom(VolumeRoom& room, const FileLocation& location,
                  Refusal refuse = &RaiseVolumeMarginReached, std::uint64_t mostBytes = UINT64_MAX);
  void Take(std::uint64_t bytes) override;

  // "the volume of {location} would keep less than its free-space margin": the text of a refusal.
  static CopiedUString<UTF8> RefusalText(const FileLocation& location);
  // Raises VolumeMarginReached with the refusal's text.
  [[noreturn]] static void RaiseVolumeMarginReached(const FileLocation& location);

 private:
  VolumeRoom::Claim claim_;
  FileLocation location_;
  Refusal refuse_;
  std::uint64_t mostBytes_;
  std::uint64_t taken_ = 0;
};

#pragma once
#include <cstdint>

#include "Relay/ReportUpload/VolumeRoom.h"
#include "Relay/ReportUpload/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// A gather's share of the volume's room for one writer of the parent's bytes or copies of them (an
// answer written into its file, an archive unpacked into its folder, a file copied into a version,
// an archive built): each block is asked of the room shared with the downloads (VolumeWriteRoom
// on the volume of `location`, which must exist by the first block), and a block that would leave
// less than report intake's margin free raises GatherAnswerTooLarge "the volume of {location}
// would keep less than its free-space margin" before it is written, so the gather ends as for an
// answer past its bound and removes what it wrote. Ownership: borrows the room, which outlives it.
// Threads: the writer's.
class GatherWriteRoom : public WriteRoom {
 public:
  GatherWriteRoom(VolumeRoom& room, const FileLocation& location);
  void Take(std::uint64_t bytes) override;

 private:
  VolumeWriteRoom room_;
};

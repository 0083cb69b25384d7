#pragma once
#include <cstdint>

#include "Relay/ReportUpload/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// The volume's shared room (VolumeRoom) as one writer's WriteRoom: the writer's blocks, of one or
// more files, are asked of one claim (VolumeRoom::Claim) on the volume that holds `location`, which
// must exist when the first block is asked for. A block that would leave less free space than
// report intake's margin raises VolumeMarginReached "the volume of {location} would keep less than
// its free-space margin" before it is written; the reading's own failure raises the file error.
// The room still promised goes back when the object goes.
// Ownership: borrows the room, which outlives it. Threads: the writer's.
class VolumeWriteRoom : public WriteRoom {
 public:
  VolumeWriteRoom(VolumeRoom& room, const FileLocation& location);
  void Take(std::uint64_t bytes) override;

 private:
  VolumeRoom::Claim claim_;
  FileLocation location_;
};

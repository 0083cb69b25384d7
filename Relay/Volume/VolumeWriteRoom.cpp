/*
 * Passes a writer's blocks to its claim and turns a refusal into an exception, so a normal return
 * means the block may be written.
 */
#include "Relay/Volume/VolumeWriteRoom.h"

#include "Relay/Volume/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

VolumeWriteRoom::VolumeWriteRoom(VolumeRoom& room, const FileLocation& location, Refusal refuse,
                                 std::uint64_t mostBytes)
    : claim_(room, location), location_(location), refuse_(refuse), mostBytes_(mostBytes) {}

void VolumeWriteRoom::Take(std::uint64_t bytes) {
  // Stops at 0 instead of wrapping: with 60 expected and 60 taken, a block of 40 promises just 40.
  const std::uint64_t left = taken_ < mostBytes_ ? mostBytes_ - taken_ : 0;
  if (!claim_.Take(bytes, left)) {
    refuse_(location_);
    // A refusal that returns is a fault of its writer; the block is refused all the same.
    RaiseVolumeMarginReached(location_);
  }
  taken_ += bytes;
}

CopiedUString<UTF8> VolumeWriteRoom::RefusalText(const FileLocation& location) {
  return JoinText(
      {"the volume of ", location.Text(), " would keep less than its free-space margin"}, "");
}

void VolumeWriteRoom::RaiseVolumeMarginReached(const FileLocation& location) {
  throw VolumeMarginReached(RefusalText(location).Text());
}

/*
 * Turns a claim's refusal of a block into an exception, so that a writer has no result to check.
 */
#include "Relay/ReportUpload/VolumeWriteRoom.h"

#include "Relay/ReportUpload/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

// claim_ is declared before location_ and so built first: it must take the parameter, not the
// member.
VolumeWriteRoom::VolumeWriteRoom(VolumeRoom& room, const FileLocation& location)
    : claim_(room, location), location_(location) {}

void VolumeWriteRoom::Take(std::uint64_t bytes) {
  if (!claim_.Take(bytes)) {
    throw VolumeMarginReached(JoinText({"the volume of ", location_.Text(),
                                        " would keep less than its free-space margin"},
                                       "")
                                  .Text());
  }
}

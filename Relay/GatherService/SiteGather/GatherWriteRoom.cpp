#include "Relay/GatherService/SiteGather/GatherWriteRoom.h"

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

GatherWriteRoom::GatherWriteRoom(VolumeRoom& room, const FileLocation& location)
    : claim_(room, location), location_(location) {}

void GatherWriteRoom::Take(std::uint64_t bytes) {
  if (!claim_.Take(bytes)) {
    throw GatherAnswerTooLarge(JoinText({"the volume of ", location_.Text(),
                                         " would keep less than its free-space margin"},
                                        "")
                                   .Text());
  }
}

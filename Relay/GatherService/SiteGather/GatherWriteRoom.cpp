/*
 * Passes each request for bytes to the wrapped volume room and turns that room's refusal, message
 * unchanged, into the gather's own error type.
 */
#include "Relay/GatherService/SiteGather/GatherWriteRoom.h"

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/ReportUpload/Errors.h"

GatherWriteRoom::GatherWriteRoom(VolumeRoom& room, const FileLocation& location)
    : room_(room, location) {}

void GatherWriteRoom::Take(std::uint64_t bytes) {
  try {
    room_.Take(bytes);
  } catch (const VolumeMarginReached& refused) {
    throw GatherAnswerTooLarge(refused.Message());
  }
}

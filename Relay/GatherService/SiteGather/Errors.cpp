/*
 * Builds the transfer failure with its two codes and turns a volume's refusal of a block into the
 * too-large failure for that location.
 */
#include "Relay/GatherService/SiteGather/Errors.h"

#include "Relay/Volume/VolumeWriteRoom.h"

GatherURLFailure::GatherURLFailure(UText<UTF8> message, std::int32_t errorCode,
                                   std::int32_t httpStatus)
    : NonDumpableExceptionPL(message), errorCode_(errorCode), httpStatus_(httpStatus) {}

void RaiseGatherVolumeFull(const FileLocation& location) {
  throw GatherAnswerTooLarge(VolumeWriteRoom::RefusalText(location).Text());
}

#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the volume's room. A reading of the free space also raises the file error of its
// errno (ReadVolumeSpace).

// A writer of outside bytes asked the volume's shared room (VolumeWriteRoom, with its default
// failure) for a block that would leave less free space than report intake's margin: nothing of
// the block was written. The message is "the volume of {location} would keep less than its
// free-space margin".
class VolumeMarginReached : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

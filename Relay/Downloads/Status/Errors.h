#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The download status vocabularies raise no failure of their own: a value outside its table is a
// requirement failure of the caller, and a status outside 0 to 6 is InvalidDownloadStateStatus
// (Relay/Downloads/Targets/Errors.h).

// A request of the download status plug-in that it refuses (a retry by POST, a missing or bad
// action ID): answered as a configuration message with the code in "x-vyd-download-mirror-status".
class MirrorDownloadError : public NonDumpableExceptionPL {
 public:
  MirrorDownloadError(UText<UTF8> message, std::int32_t code)
      : NonDumpableExceptionPL(message), code_(code) {}
  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

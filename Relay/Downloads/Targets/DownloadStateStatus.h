#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The status of one download row of the download state, as stored in its Status column.
enum class DownloadStateStatus : std::uint32_t {
  kNew = 0,               // known, nothing done yet
  kRequestSubmitted = 1,  // asked for at the parent, the answer not yet used
  kDownloading = 2,       // a transfer or download plug-in runs for it
  kCompleted = 3,         // verified and in the download cache (a URL request: its list read)
  kFailed = 4,            // the last attempt failed; the row holds the error
  kQueued = 5,            // waits in the download manager's queue
  kSuspended = 6,         // was queued or running when the manager stopped
};

inline constexpr std::uint32_t kDownloadStateStatusCount = 7;

// "NEW", "REQUEST_SUBMITTED", "DOWNLOADING", "COMPLETED", "FAILED", "QUEUED", "SUSPENDED" (static
// texts); InvalidDownloadStateStatus for any other value.
UText<UTF8> DownloadStateStatusName(DownloadStateStatus status);

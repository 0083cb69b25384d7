#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Downloads/Targets/DownloadStateStatus.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The kinds of a download's error, also stored in the ErrorCode column of the download state. The
// relay itself makes kinds 0 and 2; 1 is accepted when read back.
enum class DownloadError : std::uint32_t {
  kDownloadWhitelistFailure = 0,  // refused by the download whitelist
  kRemovedFromCache = 1,
  kGeneric = 2,  // every other failure
};

// The message of a download that the download whitelist refuses.
inline constexpr char kDownloadWhitelistFailureMessage[] =
    "The requested URL does not pass this deployment's download whitelist.";

// The last error of a download: its kind, kept as the stored number, and its message. By default
// a Generic error without message. Threads: a plain value.
struct DownloadErrorRecord {
  std::uint32_t kind = static_cast<std::uint32_t>(DownloadError::kGeneric);
  CopiedUString<UTF8> message;
};

// The state of one download row: status, time of the last change (whole seconds, as stored),
// retry count (4294967295 stops automatic retries) and the error, when there is one.
// Threads: a plain value.
struct DownloadStateRecord {
  DownloadStateStatus status = DownloadStateStatus::kNew;
  Time lastUpdate = 0;
  std::uint32_t retryCount = 0;
  std::optional<DownloadErrorRecord> error;
};

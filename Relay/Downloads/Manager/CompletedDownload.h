#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

// How a target is queued: kRetryNow lets a FAILED download be queued at once instead of after the
// retry interval, and one asked of the parent (REQUEST_SUBMITTED) as the parent says it has it;
// kNormal queues the latter only once the retry interval passed without the parent's word.
enum class QueueMode : std::uint32_t {
  kNormal = 0,
  kRetryNow = 1,
};

enum class DownloadOutcome : std::uint32_t {
  kFailed = 0,
  kSucceeded = 1,
  kSuspended = 2,
};

// One finished download handed to the download manager by a result callback: the error only with
// kFailed, the digest the transfer computed while writing only with kSucceeded (absent for resumed
// transfers, hash-index copies and plug-in downloads). Threads: a plain value.
struct CompletedDownload {
  DownloadRequestTarget target;
  DownloadOutcome outcome = DownloadOutcome::kFailed;
  DownloadErrorRecord error;
  std::optional<OpenSSLHashValue> transferDigest;
};

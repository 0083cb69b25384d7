#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"

// One download of an action as the status pages and the download report show it: the target, its
// stored state (status, last change, retries, error), whether the relay has the file, the bytes so
// far and in all, the minutes to the next retry and the configured retry limit. Copies every part.
// Threads: a plain value.
struct DownloadStatus {
  DownloadStatus(const DownloadRequestTarget& target, const DownloadStateRecord& state,
                 bool available, std::optional<std::uint64_t> bytesDownloaded,
                 std::optional<std::uint64_t> totalBytes,
                 std::optional<std::uint32_t> minutesToNextRetry, std::uint32_t retryLimit)
      : target(target),
        status(state.status),
        lastUpdate(state.lastUpdate),
        retryCount(state.retryCount),
        error(state.error),
        available(available),
        bytesDownloaded(bytesDownloaded),
        totalBytes(totalBytes),
        minutesToNextRetry(minutesToNextRetry),
        retryLimit(retryLimit) {}

  DownloadRequestTarget target;
  DownloadStateStatus status;
  Time lastUpdate;
  std::uint32_t retryCount;
  std::optional<DownloadErrorRecord> error;
  bool available;
  std::optional<std::uint64_t> bytesDownloaded;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint32_t> minutesToNextRetry;
  std::uint32_t retryLimit;
};

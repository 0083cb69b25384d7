#pragma once
#include <cstdint>
#include <vector>

#include "Relay/Downloads/Status/DownloadMirrorActionStatus.h"
#include "Relay/Downloads/Status/DownloadStatus.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The summary of one action's downloads on the status pages and in the download report: its ID,
// overall state, error text, whether it is active, its date and its downloads. Copies every part.
// Threads: a plain value.
struct ActionDownloadStatus {
  std::uint32_t actionID = 0;
  DownloadMirrorActionStatus state = DownloadMirrorActionStatus::kPending;
  CopiedUString<UTF8> error;
  bool isActive = false;
  Time date = 0;
  std::vector<DownloadStatus> downloads;
};

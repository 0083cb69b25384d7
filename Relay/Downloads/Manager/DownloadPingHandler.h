#pragma once
#include "Relay/Interfaces/DownloadPings.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"

// The parent's download pings handed to the download manager (HandleActionDownloadPing,
// HandleDynamicDownloadPing of DownloadAvailability.h). Ownership: borrows the settings, the cache
// and the manager, which outlive it. Threads: any thread at once.
class DownloadPingHandler : public DownloadPings {
 public:
  DownloadPingHandler(DownloadSettingsProvider& settings, DownloadCache& cache,
                      ServiceDownloadManager& manager)
      : settings_(settings), cache_(cache), manager_(manager) {}

  bool HandleActionDownloadPing(std::uint32_t actionID) override {
    return ::HandleActionDownloadPing(actionID, settings_, cache_, manager_);
  }
  bool HandleDynamicDownloadPing(std::uint32_t digestCRC) override {
    return ::HandleDynamicDownloadPing(digestCRC, settings_, cache_, manager_);
  }

 private:
  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  ServiceDownloadManager& manager_;
};

#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "Relay/DownloadCache/DownloadCache.h"
#include "Relay/DownloadRequest/State/InitializeDownloadStateDatabase.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Shared/Portable/DownloadManager/Downloader.h"
#include "Shared/Portable/DownloadManager/ServiceDownloadManager.h"
#include "tests/fakes/Downloads/IdleDownloadCollaborators.h"

// A download manager on the gather options' folders, for the gather loop that drives its rounds:
// no plug-in serves any scheme, and its downloader only records the targets it was asked to start
// (which then stay in progress).
struct GatherDownloads {
  // Starts nothing; records the target texts. Threads: the loop's and the test's.
  struct RecordingDownloader : Downloader {
    void Download(const DownloadRequestTarget& target, const FileLocation&, ThreadGroup&,
                  ThreadInterruptor&, bool) override {
      const std::lock_guard<std::mutex> hold(lock);
      started.push_back(FormatDownloadRequestTarget(target).Text().StdString());
    }
    std::vector<std::string> Started() {
      const std::lock_guard<std::mutex> hold(lock);
      return started;
    }
    std::mutex lock;
    std::vector<std::string> started;
  };

  GatherDownloads(GatherOptionsManager& options, OutgoingNotificationQueue& notifications,
                  const Event& stop)
      : prepared((InitializeDownloadStateDatabase(options.GetDownloadsFolder(),
                                                  options.GetDownloadStateDatabasePath()),
                  true)),
        cache(options.GetDownloadCacheFolder(), options.GetDownloadCacheDatabasePath(),
              options.GetCacheLimitBytes(), options.GetCacheEvictionMinimumAge()),
        manager(options, cache, notifications, stop, true, idle.Collaborators(downloader)) {}

  bool prepared;
  DownloadCache cache;
  RecordingDownloader downloader;
  IdleDownloadCollaborators idle;
  ServiceDownloadManager manager;
};

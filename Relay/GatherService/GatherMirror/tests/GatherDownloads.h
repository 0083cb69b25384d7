#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/Downloads/IdleDownloadCollaborators.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"

// A download manager on the download settings' folders, for the gather loop that drives its rounds:
// no plug-in serves any scheme, and its downloader only records the targets it was asked to start
// (which then stay in progress).
struct GatherDownloads {
  // Starts nothing; records the target texts. Threads: the loop's and the test's.
  struct RecordingDownloader : Downloader {
    void Download(const DownloadRequestTarget& target, const FileLocation&, ThreadGroup&,
                  const std::shared_ptr<DownloadJobStop>&, OwnURLUse) override {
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

  GatherDownloads(OutgoingNotificationQueue& notifications, const Event& stop)
      : prepared((InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                                  settings.GetDownloadStateDatabasePath()),
                  true)),
        cache(settings.GetDownloadCacheFolder(), settings.GetDownloadCacheDatabasePath(),
              settings.GetCacheLimitBytes(), settings.GetCacheEvictionMinimumAge()),
        manager(settings, cache, notifications, stop, true, ASCIICharacterSetNames(),
                idle.Collaborators(downloader)) {}

  DownloadSettings settings;
  bool prepared;
  DownloadCache cache;
  RecordingDownloader downloader;
  IdleDownloadCollaborators idle;
  ServiceDownloadManager manager;
};

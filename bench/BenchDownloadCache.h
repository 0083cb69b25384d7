#pragma once
#include <cstdint>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/Downloads/IdleDownloadCollaborators.h"
#include "tests/fakes/Relay/RecordingNotificationQueue.h"
#include "tests/fakes/ScratchDirectory.h"

// What a driver that serves cached downloads through the download mirror plug-in holds: OpenSSL
// started, a scratch state root (VYD_ROOT while it lives) with its download state and a cache of
// `limitBytes`, and a manager that fetches nothing. The stop event, which the driver's server
// also watches, must outlive it.
struct BenchDownloadCache {
  BenchDownloadCache(std::uint64_t limitBytes, Event& stop)
      : cache(settings.GetDownloadCacheFolder(), settings.GetDownloadCacheDatabasePath(),
              limitBytes, 24 * 3600 * kMicrosecondsPerSecond),
        manager(settings, cache, notifications, stop, false,
                CharacterSetNames("US-ASCII", "US-ASCII"), idle.Collaborators()) {}

  bool openSSL = (StartOpenSSLForTest(), true);
  const ScratchDirectory scratch;
  FakeDownloadSettings settings{scratch};
  bool initialized = (InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                                      settings.GetDownloadStateDatabasePath()),
                      true);
  DownloadCache cache;
  RecordingNotificationQueue notifications;
  IdleDownloadCollaborators idle;
  ServiceDownloadManager manager;
};

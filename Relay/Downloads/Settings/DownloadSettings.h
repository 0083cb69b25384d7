#pragma once
#include <cstdint>

#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Settings/HashIndexOptions.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The relay's download settings: the files of the download state, cache and plug-ins, the
// downloads folder and its URL paths, the hash index, and every tunable of downloading and its
// throttling. Nothing is cached: each value is read from its store when it is asked for, so a
// changed setting counts at the next call. The names, bounds and defaults are those of
// Relay/Settings/GatherSettingNames.h, read as SettingReads.h reads them.
//
// Folders: "config" is storage + "Mirror Server" + "config", created at every call
// (MissingRegistrySetting when no storage path is configured); those marked "created" are created
// with their missing parents at every call (the folder errors pass through).
// Ownership: owns its lock. Threads: any thread; every read of a setting is made under the lock,
// building locations takes none.
class DownloadSettings : public DownloadSettingsProvider, public HashIndexOptions {
 public:
  DownloadSettings() = default;
  DownloadSettings(const DownloadSettings&) = delete;
  DownloadSettings& operator=(const DownloadSettings&) = delete;

  // DownloadSettingsProvider.
  // "DownloadState.db", "DownloadPlugins.db", "DownloadCache.db" and "DownloadWhitelist.txt" in
  // the config folder.
  FileLocation GetDownloadStateDatabasePath() override;
  FileLocation GetDownloadPluginsDatabasePath() override;
  FileLocation GetDownloadCacheDatabasePath() override;
  FileLocation GetDownloadCacheFolder() override;
  // The server root (HTTPServerConfiguration::ReadServerRootPath "VYDRelay": "ServerRootPath", else
  // the web root) + "qzmirror" + "downloads"; not created.
  FileLocation GetDownloadsFolder() override;
  FileLocation GetActionURLsFolder() override;
  FileLocation GetActiveDownloadsFolder() override;
  FileLocation GetDownloadWhitelistPath() override;
  FileLocation GetDownloadFileName(const DownloadRequestTarget& target) override;
  CopiedUString<UTF8> GetDownloadsURLPath() override;
  // {algorithm} is the digest's algorithm name, {hex} the digest in lower-case hexadecimal.
  CopiedUString<UTF8> GetDynamicDownloadURLPath(const OpenSSLHashValue& hash) override;
  CopiedUString<UTF8> GetActionURLsURLPrefix(std::uint32_t number) override;
  std::uint32_t GetRetryLimit() override;
  // "RetryMinutes" as a duration.
  Time GetRetryInterval() override;
  // "MaxDownloadJobs"; not set (or 4294967295): DefaultMaxDownloadJobs().
  std::uint32_t GetMaxDownloadJobs() override;
  // The bound of download jobs running at once that fits the machine: kJobsPerProcessor a
  // processor the system reports, within kLeastDefaultJobs and kMostDefaultJobs.
  static std::uint32_t DefaultMaxDownloadJobs() noexcept;
  static constexpr std::uint32_t kJobsPerProcessor = 4;
  static constexpr std::uint32_t kLeastDefaultJobs = 16;
  static constexpr std::uint32_t kMostDefaultJobs = 64;
  // "CacheLimitMB" times 1,048,576.
  std::uint64_t GetCacheLimitBytes() override;
  // 24 hours.
  Time GetCacheEvictionMinimumAge() override;
  // 1 hour.
  Time GetHourInterval() override;
  bool GetUseDownloadService() override;
  bool GetUseUrlMoniker() override;
  bool GetCheckParentFlag() override;
  bool GetCheckInternetFlag() override;
  // "InactivityTimeout" seconds as a duration.
  Time GetInactivityTimeout() override;
  // The rate, group and dynamic throttling of the getters below, each read on its own.
  DownloadThrottleOptions GetThrottleSettings() override;

  // HashIndexOptions. The older "Sha1" settings count only while the newer one is absent.
  FileLocation GetHashIndexPath() override;
  FileLocation GetUrlIndexPath() override;
  FileLocation GetIndexerTriggerPath() override;
  std::uint32_t GetIndexerWaitTime() override;
  bool HasHashIndex() override;
  bool HasUrlIndex() override;

  // The throttling of downloads from the parent.
  std::uint32_t GetLimitBytesPerSecond();
  bool GetDynamicThrottleEnabled();
  std::uint32_t GetDynamicThrottleMaxBytesPerSecond();
  std::uint32_t GetDynamicThrottleMinBytesPerSecond();
  // Never above 100.
  std::uint32_t GetDynamicThrottlePercentage();
  // The stored text when the setting is present (an empty one too), else "ipaddress".
  CopiedUString<UTF8> GetThrottleGroup();

 private:
  Mutex lock_;
};

#pragma once
#include <cstdint>

#include "Relay/GatherService/Options/DownloadSettingsProvider.h"
#include "Relay/GatherService/Options/HashIndexOptions.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The one source of the relay's gather and download configuration: the folders and files of the
// mirror, the download cache and the download state, the URL paths of downloads, and every tunable
// of gathering and downloading. Nothing is cached: each value is read from its store when it is
// asked for, so a changed setting counts at the next call. The names, bounds and defaults are those
// of GatherSettingNames.h.
//
// Numbers of the client settings follow ReadClientSettingNumber (ClientSettings.h): absent or
// without digits, the default; a stray byte, the default written back; above the maximum, the
// maximum written back. Flags follow ReadClientSettingBool. Relay settings (store kind 2) are read
// once per call through a new ConfigurationNumber or ConfigurationString. Path settings count as
// set when not empty and name a location as PathSettingLocation does.
//
// Folders: "storage" is the server storage folder (GetServerStoragePath; MissingRegistrySetting
// when it is not configured). Those marked "created" are created with their missing parents at
// every call (the folder errors pass through); the inbox, which receives sites and download
// programs, is made with mode 0700.
// Ownership: owns its lock. Threads: any thread; every read of a setting is made under the lock,
// building locations takes none.
class GatherOptionsManager : public DownloadSettingsProvider, public HashIndexOptions {
 public:
  GatherOptionsManager() = default;
  GatherOptionsManager(const GatherOptionsManager&) = delete;
  GatherOptionsManager& operator=(const GatherOptionsManager&) = delete;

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
  std::uint32_t GetMaxDownloadJobs() override;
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

  // Client settings.
  std::uint32_t GetDiffCacheLimitMB();
  std::uint32_t GetLimitBytesPerSecond();
  bool GetDynamicThrottleEnabled();
  std::uint32_t GetDynamicThrottleMaxBytesPerSecond();
  std::uint32_t GetDynamicThrottleMinBytesPerSecond();
  // Never above 100.
  std::uint32_t GetDynamicThrottlePercentage();
  // The stored text when the setting is present (an empty one too), else "ipaddress".
  CopiedUString<UTF8> GetThrottleGroup();
  std::uint32_t GetNumVersionsToServe();
  std::uint32_t GetNumWebUIVersionsToServe();
  bool GetLogGatherFailedAsError();
  bool GetRefreshGatherOnFileError();
  // The parent's gather URL; URLPathNonAscii for a byte of 0x80 or above.
  CopiedUString<UTF8> GetParentRelayURL();

  // Relay settings; durations from milliseconds or minutes.
  Time GetActiveLoopDelay();
  Time GetInactiveLoopDelay();
  Time GetPreGatherThreshold();
  Time GetSiteVersionPollingPeriod();
  Time GetConnectivityFailureInterval();
  Time GetConnectivitySuccessInterval();
  bool GetResolveVersionConflicts();
  Time GetUpstreamCheckPeriod();
  // "_VYDRelay_GatherService_ExtractLimitMB" in bytes: the largest archive a gather unpacks.
  std::uint64_t GetExtractLimitBytes();
  // "_VYDRelay_GatherMirror_MaxSiteIDs": the most site URLs with an ID, and the most gather
  // requests that wait.
  std::uint32_t GetMaxSiteIDs();
  // "_VYDGather_ConnectivityTest_ContentHostURL"; empty when not set.
  CopiedUString<UTF8> GetContentHostTestURL();

  // The gather service subsection: "DownloadMirror URL" (URLPathNonAscii as for the parent URL) and
  // the connectivity test's bits "ConnectivityTestResult" (0 when absent). A failing write of the
  // bits is swallowed.
  CopiedUString<UTF8> GetDownloadMirrorURL();
  std::uint32_t GetConnectivityTestResult();
  void SetConnectivityTestResult(std::uint32_t bits);

  // Folders.
  // storage + "Mirror Server" + "config", created.
  FileLocation GetMirrorConfigFolder();
  // storage + "Mirror Server" + "inbox", created with mode 0700.
  FileLocation GetInboxFolder();
  // storage + "Mirror Server" + "RevocationList" (created) + "RevocationList.pem".
  FileLocation GetRevocationListPath();
  // The web root (WebRootLocation: the machine value "wwwRootFolder", else storage +
  // "wwwrootvyd"), created.
  FileLocation GetWWWRootFolder();
  // www root + "qzmirror" + "qzsites", created.
  FileLocation GetSiteFolder();
  // www root + "gatherwork", created with mode 0700: where versions are filled before they are
  // published into the site folder by a rename. No published folder of the server lies above it.
  FileLocation GetGatherWorkFolder();
  // site folder + "gathercache", created.
  FileLocation GetGatherCacheFolder();
  // "ClientActionSiteFolder" when set, else the local client's storage folder + "__VYDData" +
  // "actionsite".
  FileLocation GetClientActionSiteFolder();
  // "UnpackDirectoryPath" when set, else the relay's temporary folder (TemporaryDirectory), which
  // is created with mode 0700 when missing.
  FileLocation GetUnpackDirectoryPath();
  // The machine values "BufferDir" and "FastBufferDir" of module "Zolver" when set, else storage +
  // "ZolverData" + "BufferDir" or "FastBufferDir"; created.
  FileLocation GetZolverBufferDir();
  FileLocation GetZolverFastBufferDir();
  // The machine value "DataDirectoryPath" of module "Kembrel" when set, else storage +
  // "KembrelData"; not created.
  FileLocation GetKembrelDataDirectory();

 private:
  Mutex lock_;
};

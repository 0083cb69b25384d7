#pragma once
#include <cstdint>

#include "Relay/Interfaces/SiteIDLimit.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The relay's gather configuration: the folders and files of the mirror and every tunable of
// gathering (the downloads' settings are DownloadSettings, the report intake's ReportSettings).
// Nothing is cached: each value is read from its store when it is asked for, so a changed setting
// counts at the next call. The names, bounds and defaults are those of
// Relay/Settings/GatherSettingNames.h, read as Relay/Settings/SettingReads.h reads them.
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
class GatherOptionsManager : public SiteIDLimit {
 public:
  GatherOptionsManager() = default;
  GatherOptionsManager(const GatherOptionsManager&) = delete;
  GatherOptionsManager& operator=(const GatherOptionsManager&) = delete;

  // Client settings.
  // Whether the connectivity test asks the parent and the content host.
  bool GetCheckParentFlag();
  bool GetCheckInternetFlag();
  std::uint32_t GetDiffCacheLimitMB();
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
  std::uint32_t GetMaxSiteIDs() override;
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
  // The machine value "DataDirectoryPath" of module "Kembrel" when set, else storage +
  // "KembrelData"; not created.
  FileLocation GetKembrelDataDirectory();

 private:
  Mutex lock_;
};

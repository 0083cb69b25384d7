#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottlePolicy.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DownloadRequestTarget;
class OpenSSLHashValue;

// The paths and settings that the download components read, each at the moment it is asked for
// (DownloadSettings.h gives their sources and defaults), the throttle of downloads among them.
// Durations are microseconds.
// Ownership: an interface; the implementation outlives every component given it. Threads: any
// thread, at once.
class DownloadSettingsProvider : public DownloadThrottlePolicy {
 public:
  virtual ~DownloadSettingsProvider() = default;

  // Files of the "Mirror Server/config" folder (created).
  virtual FileLocation GetDownloadStateDatabasePath() = 0;
  virtual FileLocation GetDownloadPluginsDatabasePath() = 0;
  virtual FileLocation GetDownloadCacheDatabasePath() = 0;
  // "sha1" of the downloads folder, created.
  virtual FileLocation GetDownloadCacheFolder() = 0;
  // "qzmirror/downloads" under the server root.
  virtual FileLocation GetDownloadsFolder() = 0;
  // "ActionURLs" of the downloads folder.
  virtual FileLocation GetActionURLsFolder() = 0;
  // "ActiveDownloads" of the downloads folder, created.
  virtual FileLocation GetActiveDownloadsFolder() = 0;
  virtual FileLocation GetDownloadWhitelistPath() = 0;
  // The file of a download in progress in the active downloads folder, named by the target's kind
  // (DownloadFileName.h); raises NotADownloadRequestTarget for a target of no kind.
  virtual FileLocation GetDownloadFileName(const DownloadRequestTarget& target) = 0;
  // "/qzmirror/downloads".
  virtual CopiedUString<UTF8> GetDownloadsURLPath() = 0;
  // "/qzmirror/downloads/{algorithm}/{hex}".
  virtual CopiedUString<UTF8> GetDynamicDownloadURLPath(const OpenSSLHashValue& hash) = 0;
  // "/qzmirror/downloads/ActionURLs/dl_{number}".
  virtual CopiedUString<UTF8> GetActionURLsURLPrefix(std::uint32_t number) = 0;
  virtual std::uint32_t GetRetryLimit() = 0;
  virtual Time GetRetryInterval() = 0;
  // The most download jobs that run at once (ServiceDownloadManager.h); 0 starts none.
  virtual std::uint32_t GetMaxDownloadJobs() = 0;
  virtual std::uint64_t GetCacheLimitBytes() = 0;
  virtual Time GetCacheEvictionMinimumAge() = 0;
  virtual Time GetHourInterval() = 0;
  virtual bool GetUseDownloadService() = 0;
  virtual bool GetUseUrlMoniker() = 0;
  virtual bool GetCheckParentFlag() = 0;
  virtual bool GetCheckInternetFlag() = 0;
  virtual Time GetInactivityTimeout() = 0;
};

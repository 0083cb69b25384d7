/*
 * Turns stored settings into ready-to-use values for the download components: file locations, URL
 * paths, limits and durations in microseconds. Locations are built from two roots, the config
 * folder and the downloads folder under the server root, and the more specific folders are derived
 * from the latter. The scalar getters take the lock, read one setting and convert its unit where
 * needed. GetThrottleSettings sits above them and assembles its result from the public getters, so
 * it leaves the locking to them. No call has to come before another.
 */
#include "Relay/Downloads/Settings/DownloadSettings.h"

#include <algorithm>
#include <thread>

#include "Relay/Downloads/Targets/DownloadFileName.h"
#include "Relay/Settings/GatherSettingNames.h"
#include "Relay/Settings/SettingReads.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionHold.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Mirrors the folders that GetDownloadsFolder appends to the server root, so a URL path and the
// file's place below that root agree. Change both together, and the literal in
// GetActionURLsURLPrefix too.
constexpr UText<UTF8> kDownloadsURLPath = "/qzmirror/downloads";

}  // namespace

FileLocation DownloadSettings::GetDownloadStateDatabasePath() {
  return ChildFolder(MirrorConfigFolder(), "DownloadState.db");
}

FileLocation DownloadSettings::GetDownloadPluginsDatabasePath() {
  return ChildFolder(MirrorConfigFolder(), "DownloadPlugins.db");
}

FileLocation DownloadSettings::GetDownloadCacheDatabasePath() {
  return ChildFolder(MirrorConfigFolder(), "DownloadCache.db");
}

// Asking for the folder creates it, along with the downloads folder above it, which
// GetDownloadsFolder alone does not create.
FileLocation DownloadSettings::GetDownloadCacheFolder() {
  return CreatedFolder(ChildFolder(GetDownloadsFolder(), "sha1"));
}

FileLocation DownloadSettings::GetDownloadsFolder() {
  return ChildFolder(
      ChildFolder(HTTPServerConfiguration::ReadServerRootPath("VYDRelay", ""), "qzmirror"),
      "downloads");
}

FileLocation DownloadSettings::GetActionURLsFolder() {
  return ChildFolder(GetDownloadsFolder(), "ActionURLs");
}

FileLocation DownloadSettings::GetActiveDownloadsFolder() {
  return CreatedFolder(ChildFolder(GetDownloadsFolder(), "ActiveDownloads"));
}

FileLocation DownloadSettings::GetDownloadWhitelistPath() {
  return ChildFolder(MirrorConfigFolder(), "DownloadWhitelist.txt");
}

// The active downloads folder is created before the name is formed, so it exists even when the
// target is refused. URLRequest(7) gives "urlrequest_7" in that folder.
FileLocation DownloadSettings::GetDownloadFileName(const DownloadRequestTarget& target) {
  return DownloadFileName(GetActiveDownloadsFolder(), target);
}

CopiedUString<UTF8> DownloadSettings::GetDownloadsURLPath() {
  return CopiedUString<UTF8>(kDownloadsURLPath);
}

CopiedUString<UTF8> DownloadSettings::GetDynamicDownloadURLPath(const OpenSSLHashValue& hash) {
  const CopiedUString<UTF8> hex = hash.ToHex();
  // The base path starts with a slash and ends without one, so joining with "/" puts exactly one
  // slash between the parts.
  return JoinText({kDownloadsURLPath, hash.AlgorithmName(), hex.Text()}, "/");
}

CopiedUString<UTF8> DownloadSettings::GetActionURLsURLPrefix(std::uint32_t number) {
  return ConcatenateText("/qzmirror/downloads/ActionURLs/dl_", FormatDecimal(number).Text());
}

std::uint32_t DownloadSettings::GetRetryLimit() {
  // The lock also covers the write that a read can cause: a stored number out of bounds is
  // corrected and stored back, so reading is not free of side effects.
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kRetryLimit);
}

Time DownloadSettings::GetRetryInterval() {
  const CriticalSectionHold hold(lock_);
  // Stored in minutes: the default of 10 becomes 600,000,000 microseconds.
  return ReadSettingNumber(GatherSettingNames::kRetryMinutes) * kMicrosecondsPerMinute;
}

std::uint32_t DownloadSettings::GetMaxDownloadJobs() {
  const CriticalSectionHold hold(lock_);
  const std::uint32_t jobs = ReadSettingNumber(GatherSettingNames::kMaxDownloadJobs);
  // The setting's default value doubles as the mark for "not set", so storing that number
  // explicitly also selects the machine's bound. Other values pass unclamped: 0, 2 and 500 are
  // returned as they are, outside the 16 to 64 range of the default.
  return jobs == GatherSettingNames::kMaxDownloadJobs.defaultValue ? DefaultMaxDownloadJobs()
                                                                   : jobs;
}

std::uint32_t DownloadSettings::DefaultMaxDownloadJobs() noexcept {
  const std::uint32_t processors = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
  // 16. With 2 processors 8 is raised to 16, 8 processors give 32, and 32 processors give 128, cut
  // to 64.
  return std::clamp(processors * kJobsPerProcessor, kLeastDefaultJobs, kMostDefaultJobs);
}

std::uint64_t DownloadSettings::GetCacheLimitBytes() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kCacheLimitMB) * kBytesPerMiB;
}

// A constant, not a setting, so no lock is needed; the same holds for GetHourInterval.
Time DownloadSettings::GetCacheEvictionMinimumAge() { return kMicrosecondsPerDay; }

Time DownloadSettings::GetHourInterval() { return 60 * kMicrosecondsPerMinute; }

bool DownloadSettings::GetUseDownloadService() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kUseDownloadService);
}

bool DownloadSettings::GetUseUrlMoniker() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kUseUrlMoniker);
}

bool DownloadSettings::GetCheckParentFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kCheckParentFlag);
}

bool DownloadSettings::GetCheckInternetFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kCheckInternetFlag);
}

Time DownloadSettings::GetInactivityTimeout() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kInactivityTimeout) * kMicrosecondsPerSecond;
}

// Takes no lock of its own, as each getter called here locks for its own read. The values are
// therefore no single snapshot: a setting changed between two reads can pair an old limit with a
// new one.
DownloadThrottleOptions DownloadSettings::GetThrottleSettings() {
  // Widening from unsigned 32 bits keeps large rates positive: 4294967295 stays 4294967295 rather
  // than becoming -1.
  const std::int64_t limit = GetLimitBytesPerSecond();
  const CopiedUString<UTF8> group = GetThrottleGroup();
  const bool enabled = GetDynamicThrottleEnabled();
  const std::int64_t maximum = GetDynamicThrottleMaxBytesPerSecond();
  const std::int64_t minimum = GetDynamicThrottleMinBytesPerSecond();
  // The narrowing loses nothing because the getter caps the percentage at 100; a stored 250
  // arrives here as 100.
  const auto percentage = static_cast<std::uint8_t>(GetDynamicThrottlePercentage());
  return DownloadThrottleOptions(limit, group.Text(),
                                 DynamicThrottleOptions(enabled, maximum, minimum, percentage));
}

FileLocation DownloadSettings::GetHashIndexPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  // The older setting is consulted on absence, not on emptiness. When neither is present, the text
  // stays empty and yields the empty location that callers take as not set.
  if (!ReadClientSettingString(GatherSettingNames::kHashIndexPath, text)) {
    ReadClientSettingString(GatherSettingNames::kSha1IndexPath, text);
  }
  return PathSettingLocation(text.Text());
}

FileLocation DownloadSettings::GetUrlIndexPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  // The result can be ignored: an absent setting leaves the text empty, which becomes the empty
  // location. GetIndexerTriggerPath relies on the same.
  ReadClientSettingString(GatherSettingNames::kUrlIndexPath, text);
  return PathSettingLocation(text.Text());
}

FileLocation DownloadSettings::GetIndexerTriggerPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  ReadClientSettingString(GatherSettingNames::kIndexerTriggerPath, text);
  return PathSettingLocation(text.Text());
}

std::uint32_t DownloadSettings::GetIndexerWaitTime() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kIndexerWaitTime);
}

bool DownloadSettings::HasHashIndex() {
  const CriticalSectionHold hold(lock_);
  // Presence is tested first because the flag's value alone cannot tell a stored 0 from a default.
  // With the newer flag at 0 and the older at 1 the answer is false; without the newer one it is
  // true.
  if (IsClientSettingPresent(GatherSettingNames::kHasHashIndex.name)) {
    return ReadSettingFlag(GatherSettingNames::kHasHashIndex);
  }
  return ReadSettingFlag(GatherSettingNames::kHasSha1Index);
}

bool DownloadSettings::HasUrlIndex() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kHasUrlIndex);
}

std::uint32_t DownloadSettings::GetLimitBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kLimitBytesPerSecond);
}

bool DownloadSettings::GetDynamicThrottleEnabled() {
  const CriticalSectionHold hold(lock_);
  // Read as a number rather than a flag, so any nonzero value enables throttling, 2 as well as 1.
  return ReadSettingNumber(GatherSettingNames::kDynamicThrottleEnabled) != 0;
}

std::uint32_t DownloadSettings::GetDynamicThrottleMaxBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kDynamicThrottleMaxBytesPerSecond);
}

std::uint32_t DownloadSettings::GetDynamicThrottleMinBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kDynamicThrottleMinBytesPerSecond);
}

std::uint32_t DownloadSettings::GetDynamicThrottlePercentage() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kDynamicThrottlePercentage);
}

CopiedUString<UTF8> DownloadSettings::GetThrottleGroup() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  // The return value decides, not the text, so a group deliberately stored as empty is kept
  // instead of being replaced by the default.
  if (!ReadClientSettingString(GatherSettingNames::kThrottleGroup, text)) {
    return CopiedUString<UTF8>(GatherSettingNames::kDefaultThrottleGroup);
  }
  return CopiedUString<UTF8>(text.Text());
}

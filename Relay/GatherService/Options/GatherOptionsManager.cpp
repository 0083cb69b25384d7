#include "Relay/GatherService/Options/GatherOptionsManager.h"

#include <algorithm>

#include "Relay/Downloads/Targets/DownloadFileName.h"
#include "Relay/GatherService/Options/GatherSettingNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionHold.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr std::int64_t kMicrosecondsPerMillisecond = 1000;
constexpr std::uint64_t kBytesPerMB = 1'048'576;
constexpr UText<UTF8> kDownloadsURLPath = "/qzmirror/downloads";

std::uint32_t ReadNumber(const GatherNumberSetting& setting) {
  std::uint32_t number = setting.defaultValue;
  ReadClientSettingNumber(setting.name, number, setting.minimum, setting.maximum,
                          setting.defaultValue);
  return number;
}

bool ReadFlag(const GatherFlagSetting& setting) {
  bool flag = setting.defaultValue;
  ReadClientSettingBool(setting.name, flag, setting.defaultValue);
  return flag;
}

bool IsClientSettingPresent(UText<UTF8> name) {
  AutoUString<UTF8> text;
  return ReadClientSettingString(name, text);
}

std::uint32_t ReadRelayNumber(const GatherRelayNumberSetting& setting) {
  const ConfigurationNumber number(kClientSettings, setting.application, setting.module,
                                   setting.variable,
                                   static_cast<std::int32_t>(setting.defaultValue));
  return std::max(static_cast<std::uint32_t>(number.Value()), setting.minimum);
}

CopiedUString<UTF8> ReadText(SettingStoreKind kind, const GatherRelayTextSetting& setting) {
  const ConfigurationString text(kind, setting.application, setting.module, setting.variable, "");
  return CopiedUString<UTF8>(text.Value());
}

// The location a path setting names; the empty location when it is not set.
FileLocation PathOf(UText<UTF8> text) { return PathSettingLocation(text); }

// The text, refusing a byte of 0x80 or above.
CopiedUString<UTF8> AsciiURL(CopiedUString<UTF8> url) {
  for (const char byte : url.Text()) {
    if (static_cast<unsigned char>(byte) >= 0x80) {
      throw URLPathNonAscii();
    }
  }
  return url;
}

FileLocation Child(const FileLocation& base, UText<UTF8> name) {
  return base.Child(MakeFileName(name));
}

FileLocation MirrorServerFolder() { return Child(GetServerStoragePath(), "Mirror Server"); }

FileLocation Created(FileLocation folder) {
  CreateDirectoryChain(folder);
  return folder;
}

// The location of a machine path value of "Dazovevari Ruruvo" when set, else the storage folder's
// children.
FileLocation MachinePathOr(const GatherRelayTextSetting& setting, UText<UTF8> first,
                           UText<UTF8> second = UText<UTF8>()) {
  const CopiedUString<UTF8> text = ReadText(kMachineSettings, setting);
  if (!text.IsEmpty()) {
    return PathOf(text.Text());
  }
  FileLocation folder = Child(GetServerStoragePath(), first);
  return second.IsEmpty() ? folder : Child(folder, second);
}

}  // namespace

FileLocation GatherOptionsManager::GetDownloadStateDatabasePath() {
  return Child(GetMirrorConfigFolder(), "DownloadState.db");
}

FileLocation GatherOptionsManager::GetDownloadPluginsDatabasePath() {
  return Child(GetMirrorConfigFolder(), "DownloadPlugins.db");
}

FileLocation GatherOptionsManager::GetDownloadCacheDatabasePath() {
  return Child(GetMirrorConfigFolder(), "DownloadCache.db");
}

FileLocation GatherOptionsManager::GetDownloadCacheFolder() {
  return Created(Child(GetDownloadsFolder(), "sha1"));
}

FileLocation GatherOptionsManager::GetDownloadsFolder() {
  return Child(Child(HTTPServerConfiguration::ReadServerRootPath("VYDRelay", ""), "qzmirror"),
               "downloads");
}

FileLocation GatherOptionsManager::GetActionURLsFolder() {
  return Child(GetDownloadsFolder(), "ActionURLs");
}

FileLocation GatherOptionsManager::GetActiveDownloadsFolder() {
  return Created(Child(GetDownloadsFolder(), "ActiveDownloads"));
}

FileLocation GatherOptionsManager::GetDownloadWhitelistPath() {
  return Child(GetMirrorConfigFolder(), "DownloadWhitelist.txt");
}

FileLocation GatherOptionsManager::GetDownloadFileName(const DownloadRequestTarget& target) {
  return DownloadFileName(GetActiveDownloadsFolder(), target);
}

CopiedUString<UTF8> GatherOptionsManager::GetDownloadsURLPath() {
  return CopiedUString<UTF8>(kDownloadsURLPath);
}

CopiedUString<UTF8> GatherOptionsManager::GetDynamicDownloadURLPath(const OpenSSLHashValue& hash) {
  const CopiedUString<UTF8> hex = hash.ToHex();
  return JoinText({kDownloadsURLPath, hash.AlgorithmName(), hex.Text()}, "/");
}

CopiedUString<UTF8> GatherOptionsManager::GetActionURLsURLPrefix(std::uint32_t number) {
  return ConcatenateText("/qzmirror/downloads/ActionURLs/dl_", FormatDecimal(number).Text());
}

std::uint32_t GatherOptionsManager::GetRetryLimit() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kRetryLimit);
}

Time GatherOptionsManager::GetRetryInterval() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kRetryMinutes) * kMicrosecondsPerMinute;
}

std::uint32_t GatherOptionsManager::GetMaxDownloadJobs() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kMaxDownloadJobs);
}

std::uint64_t GatherOptionsManager::GetCacheLimitBytes() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kCacheLimitMB) * kBytesPerMB;
}

Time GatherOptionsManager::GetCacheEvictionMinimumAge() { return kMicrosecondsPerDay; }

Time GatherOptionsManager::GetHourInterval() { return 60 * kMicrosecondsPerMinute; }

bool GatherOptionsManager::GetUseDownloadService() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kUseDownloadService);
}

bool GatherOptionsManager::GetUseUrlMoniker() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kUseUrlMoniker);
}

bool GatherOptionsManager::GetCheckParentFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kCheckParentFlag);
}

bool GatherOptionsManager::GetCheckInternetFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kCheckInternetFlag);
}

Time GatherOptionsManager::GetInactivityTimeout() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kInactivityTimeout) * kMicrosecondsPerSecond;
}

DownloadThrottleOptions GatherOptionsManager::GetThrottleSettings() {
  const std::int64_t limit = GetLimitBytesPerSecond();
  const CopiedUString<UTF8> group = GetThrottleGroup();
  const bool enabled = GetDynamicThrottleEnabled();
  const std::int64_t maximum = GetDynamicThrottleMaxBytesPerSecond();
  const std::int64_t minimum = GetDynamicThrottleMinBytesPerSecond();
  const auto percentage = static_cast<std::uint8_t>(GetDynamicThrottlePercentage());
  return DownloadThrottleOptions(limit, group.Text(),
                                 DynamicThrottleOptions(enabled, maximum, minimum, percentage));
}

FileLocation GatherOptionsManager::GetHashIndexPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  if (!ReadClientSettingString(GatherSettingNames::kHashIndexPath, text)) {
    ReadClientSettingString(GatherSettingNames::kSha1IndexPath, text);
  }
  return PathOf(text.Text());
}

FileLocation GatherOptionsManager::GetUrlIndexPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  ReadClientSettingString(GatherSettingNames::kUrlIndexPath, text);
  return PathOf(text.Text());
}

FileLocation GatherOptionsManager::GetIndexerTriggerPath() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  ReadClientSettingString(GatherSettingNames::kIndexerTriggerPath, text);
  return PathOf(text.Text());
}

std::uint32_t GatherOptionsManager::GetIndexerWaitTime() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kIndexerWaitTime);
}

bool GatherOptionsManager::HasHashIndex() {
  const CriticalSectionHold hold(lock_);
  if (IsClientSettingPresent(GatherSettingNames::kHasHashIndex.name)) {
    return ReadFlag(GatherSettingNames::kHasHashIndex);
  }
  return ReadFlag(GatherSettingNames::kHasSha1Index);
}

bool GatherOptionsManager::HasUrlIndex() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kHasUrlIndex);
}

std::uint32_t GatherOptionsManager::GetDiffCacheLimitMB() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kDiffCacheLimitMB);
}

std::uint32_t GatherOptionsManager::GetLimitBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kLimitBytesPerSecond);
}

bool GatherOptionsManager::GetDynamicThrottleEnabled() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kDynamicThrottleEnabled) != 0;
}

std::uint32_t GatherOptionsManager::GetDynamicThrottleMaxBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kDynamicThrottleMaxBytesPerSecond);
}

std::uint32_t GatherOptionsManager::GetDynamicThrottleMinBytesPerSecond() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kDynamicThrottleMinBytesPerSecond);
}

std::uint32_t GatherOptionsManager::GetDynamicThrottlePercentage() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kDynamicThrottlePercentage);
}

CopiedUString<UTF8> GatherOptionsManager::GetThrottleGroup() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  if (!ReadClientSettingString(GatherSettingNames::kThrottleGroup, text)) {
    return CopiedUString<UTF8>(GatherSettingNames::kDefaultThrottleGroup);
  }
  return CopiedUString<UTF8>(text.Text());
}

std::uint32_t GatherOptionsManager::GetNumVersionsToServe() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kNumVersionsToServe);
}

std::uint32_t GatherOptionsManager::GetNumWebUIVersionsToServe() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kNumWebUIVersionsToServe);
}

bool GatherOptionsManager::GetLogGatherFailedAsError() {
  const CriticalSectionHold hold(lock_);
  return ReadNumber(GatherSettingNames::kLogGatherFailedAsError) != 0;
}

bool GatherOptionsManager::GetRefreshGatherOnFileError() {
  const CriticalSectionHold hold(lock_);
  return ReadFlag(GatherSettingNames::kRefreshGatherOnFileError);
}

CopiedUString<UTF8> GatherOptionsManager::GetParentRelayURL() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  ReadClientSettingString(GatherSettingNames::kParentRelayURL, text);
  return AsciiURL(CopiedUString<UTF8>(text.Text()));
}

Time GatherOptionsManager::GetActiveLoopDelay() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kActiveLoopDelayMilliseconds) *
         kMicrosecondsPerMillisecond;
}

Time GatherOptionsManager::GetInactiveLoopDelay() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kInactiveLoopDelayMilliseconds) *
         kMicrosecondsPerMillisecond;
}

Time GatherOptionsManager::GetPreGatherThreshold() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kPreGatherThresholdMinutes) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetSiteVersionPollingPeriod() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kSiteVersionPollingPeriod) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetConnectivityFailureInterval() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kConnectivityFailureInterval) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetConnectivitySuccessInterval() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kConnectivitySuccessInterval) * kMicrosecondsPerMinute;
}

bool GatherOptionsManager::GetResolveVersionConflicts() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kResolveVersionConflicts) != 0;
}

Time GatherOptionsManager::GetUpstreamCheckPeriod() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kUpstreamCheckPeriodMinutes) * kMicrosecondsPerMinute;
}

std::uint64_t GatherOptionsManager::GetExtractLimitBytes() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kExtractLimitMB) * kBytesPerMB;
}

std::uint32_t GatherOptionsManager::GetMaxSiteIDs() {
  const CriticalSectionHold hold(lock_);
  return ReadRelayNumber(GatherSettingNames::kMaxSiteIDs);
}

CopiedUString<UTF8> GatherOptionsManager::GetContentHostTestURL() {
  const CriticalSectionHold hold(lock_);
  return ReadText(kClientSettings, GatherSettingNames::kContentHostTestURL);
}

CopiedUString<UTF8> GatherOptionsManager::GetDownloadMirrorURL() {
  const CriticalSectionHold hold(lock_);
  return AsciiURL(ReadSettingWithDefault(GatherServiceSubsectionStore(),
                                         GatherSettingNames::kDownloadMirrorURL, UText<UTF8>("")));
}

std::uint32_t GatherOptionsManager::GetConnectivityTestResult() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingWithDefault(GatherServiceSubsectionStore(),
                                GatherSettingNames::kConnectivityTestResult, std::uint32_t{0});
}

void GatherOptionsManager::SetConnectivityTestResult(std::uint32_t bits) {
  const CriticalSectionHold hold(lock_);
  try {
    GatherServiceSubsectionStore().SetNumber(GatherSettingNames::kConnectivityTestResult, bits);
  } catch (const std::exception&) {
    // The next test writes its result again.
  }
}

FileLocation GatherOptionsManager::GetMirrorConfigFolder() {
  return Created(Child(MirrorServerFolder(), "config"));
}

FileLocation GatherOptionsManager::GetInboxFolder() {
  const FileLocation mirrorServer = Created(MirrorServerFolder());
  const FileLocation inbox = Child(mirrorServer, "inbox");
  CreateDirectoryChecked(inbox, 0700);
  return inbox;
}

FileLocation GatherOptionsManager::GetRevocationListPath() {
  return Child(Created(Child(MirrorServerFolder(), "RevocationList")), "RevocationList.pem");
}

FileLocation GatherOptionsManager::GetWWWRootFolder() { return Created(WebRootLocation()); }

FileLocation GatherOptionsManager::GetSiteFolder() {
  return Created(Child(Child(GetWWWRootFolder(), "qzmirror"), "qzsites"));
}

FileLocation GatherOptionsManager::GetGatherWorkFolder() {
  const FileLocation work = Child(GetWWWRootFolder(), "gatherwork");
  CreateDirectoryChecked(work, 0700);
  return work;
}

FileLocation GatherOptionsManager::GetGatherCacheFolder() {
  return Created(Child(GetSiteFolder(), "gathercache"));
}

FileLocation GatherOptionsManager::GetClientActionSiteFolder() {
  CopiedUString<UTF8> text;
  {
    const CriticalSectionHold hold(lock_);
    text = ReadText(kClientSettings, GatherSettingNames::kClientActionSiteFolder);
  }
  if (!text.IsEmpty()) {
    return PathOf(text.Text());
  }
  return Child(Child(GetClientStorageLocation(), "__VYDData"), "actionsite");
}

FileLocation GatherOptionsManager::GetUnpackDirectoryPath() {
  CopiedUString<UTF8> text;
  {
    const CriticalSectionHold hold(lock_);
    text = ReadText(kClientSettings, GatherSettingNames::kUnpackDirectoryPath);
  }
  if (!text.IsEmpty()) {
    return PathOf(text.Text());
  }
  const FileLocation temporary = TemporaryDirectory();
  if (!temporary.Exists()) {
    CreateDirectoryChain(temporary.Parent());
    CreateDirectoryChecked(temporary, 0700);
  }
  return temporary;
}

FileLocation GatherOptionsManager::GetZolverBufferDir() {
  FileLocation folder;
  {
    const CriticalSectionHold hold(lock_);
    folder = MachinePathOr(GatherSettingNames::kZolverBufferDir, "ZolverData", "BufferDir");
  }
  return Created(folder);
}

FileLocation GatherOptionsManager::GetZolverFastBufferDir() {
  FileLocation folder;
  {
    const CriticalSectionHold hold(lock_);
    folder = MachinePathOr(GatherSettingNames::kZolverFastBufferDir, "ZolverData", "FastBufferDir");
  }
  return Created(folder);
}

FileLocation GatherOptionsManager::GetKembrelDataDirectory() {
  const CriticalSectionHold hold(lock_);
  return MachinePathOr(GatherSettingNames::kKembrelDataDirectory, "KembrelData");
}

/*
 * Reads gather settings at the moment they are asked for, turns stored milliseconds, minutes and
 * megabytes into microseconds and bytes, and builds the locations of the mirror's folders. The
 * value getters hold one lock for the whole read. No method calls another of this class while
 * holding it, so one thread does not take it twice here. The folder getters do stack: the gather
 * cache goes through the site folder, which goes through the web root, and these three take no
 * lock.
 */
#include "Relay/GatherService/Options/GatherOptionsManager.h"

#include "Relay/Settings/GatherSettingNames.h"
#include "Relay/Settings/SettingReads.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionHold.h"

namespace {

// The text, refusing a byte of 0x80 or above.
CopiedUString<UTF8> AsciiURL(CopiedUString<UTF8> url) {
  // The cast matters where char is signed: the byte 0xC3 would compare as -61 and pass, while as
  // unsigned char it is 195, above 128, and the URL is refused.
  for (const char byte : url.Text()) {
    if (static_cast<unsigned char>(byte) >= 0x80) {
      throw URLPathNonAscii();
    }
  }
  // Empty text skips the loop, so a URL that is not set comes back empty instead of raising.
  return url;
}

}  // namespace

bool GatherOptionsManager::GetCheckParentFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kCheckParentFlag);
}

bool GatherOptionsManager::GetCheckInternetFlag() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kCheckInternetFlag);
}

std::uint32_t GatherOptionsManager::GetDiffCacheLimitMB() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kDiffCacheLimitMB);
}

std::uint32_t GatherOptionsManager::GetNumVersionsToServe() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kNumVersionsToServe);
}

std::uint32_t GatherOptionsManager::GetNumWebUIVersionsToServe() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingNumber(GatherSettingNames::kNumWebUIVersionsToServe);
}

bool GatherOptionsManager::GetLogGatherFailedAsError() {
  const CriticalSectionHold hold(lock_);
  // Read as a number, unlike the flags around it: 0 is false and any other value true.
  return ReadSettingNumber(GatherSettingNames::kLogGatherFailedAsError) != 0;
}

bool GatherOptionsManager::GetRefreshGatherOnFileError() {
  const CriticalSectionHold hold(lock_);
  return ReadSettingFlag(GatherSettingNames::kRefreshGatherOnFileError);
}

CopiedUString<UTF8> GatherOptionsManager::GetParentRelayURL() {
  const CriticalSectionHold hold(lock_);
  AutoUString<UTF8> text;
  ReadClientSettingString(GatherSettingNames::kParentRelayURL, text);
  // The check runs while the lock is held; when it throws, unwinding destroys the hold, so the
  // next call can take the lock.
  return AsciiURL(CopiedUString<UTF8>(text.Text()));
}

Time GatherOptionsManager::GetActiveLoopDelay() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kActiveLoopDelayMilliseconds) *
         kMicrosecondsPerMillisecond;
}

Time GatherOptionsManager::GetInactiveLoopDelay() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kInactiveLoopDelayMilliseconds) *
         kMicrosecondsPerMillisecond;
}

Time GatherOptionsManager::GetPreGatherThreshold() {
  const CriticalSectionHold hold(lock_);
  // A value of 1440 minutes becomes 86,400,000,000 microseconds, more than 32 bits hold, so the
  // factor must keep the product in a 64-bit type.
  return ReadRelaySettingNumber(GatherSettingNames::kPreGatherThresholdMinutes) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetSiteVersionPollingPeriod() {
  const CriticalSectionHold hold(lock_);
  // The setting's name gives no unit; the factor makes it minutes, so 30 means 1,800,000,000
  // microseconds.
  return ReadRelaySettingNumber(GatherSettingNames::kSiteVersionPollingPeriod) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetConnectivityFailureInterval() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kConnectivityFailureInterval) * kMicrosecondsPerMinute;
}

Time GatherOptionsManager::GetConnectivitySuccessInterval() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kConnectivitySuccessInterval) * kMicrosecondsPerMinute;
}

bool GatherOptionsManager::GetResolveVersionConflicts() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kResolveVersionConflicts) != 0;
}

Time GatherOptionsManager::GetUpstreamCheckPeriod() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kUpstreamCheckPeriodMinutes) * kMicrosecondsPerMinute;
}

std::uint64_t GatherOptionsManager::GetExtractLimitBytes() {
  const CriticalSectionHold hold(lock_);
  // A setting of 10240 gives 10240 * 1,048,576 = 10,737,418,240 bytes. That is above the 32-bit
  // range, hence the wider return type.
  return ReadRelaySettingNumber(GatherSettingNames::kExtractLimitMB) * kBytesPerMiB;
}

std::uint32_t GatherOptionsManager::GetMaxSiteIDs() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingNumber(GatherSettingNames::kMaxSiteIDs);
}

CopiedUString<UTF8> GatherOptionsManager::GetContentHostTestURL() {
  const CriticalSectionHold hold(lock_);
  return ReadRelaySettingText(kClientSettings, GatherSettingNames::kContentHostTestURL);
}

CopiedUString<UTF8> GatherOptionsManager::GetDownloadMirrorURL() {
  const CriticalSectionHold hold(lock_);
  return AsciiURL(ReadSettingWithDefault(GatherServiceSubsectionStore(),
                                         GatherSettingNames::kDownloadMirrorURL, UText<UTF8>("")));
}

std::uint32_t GatherOptionsManager::GetConnectivityTestResult() {
  const CriticalSectionHold hold(lock_);
  // With 0 as the default, the caller cannot tell an absent result from a stored 0.
  return ReadSettingWithDefault(GatherServiceSubsectionStore(),
                                GatherSettingNames::kConnectivityTestResult, std::uint32_t{0});
}

void GatherOptionsManager::SetConnectivityTestResult(std::uint32_t bits) {
  const CriticalSectionHold hold(lock_);
  // The caller is not told of a failed write, so a later GetConnectivityTestResult need not return
  // these bits.
  try {
    GatherServiceSubsectionStore().SetNumber(GatherSettingNames::kConnectivityTestResult, bits);
  } catch (const std::exception&) {
    // The next test writes its result again.
  }
}

FileLocation GatherOptionsManager::GetMirrorConfigFolder() {
  return MirrorConfigFolder();
}

FileLocation GatherOptionsManager::GetInboxFolder() {
  // The parent is created in a step of its own, so it exists before the inbox is made and the mode
  // 0700 is asked for the inbox alone.
  const FileLocation mirrorServer = CreatedFolder(MirrorServerFolder());
  const FileLocation inbox = ChildFolder(mirrorServer, "inbox");
  CreateDirectoryChecked(inbox, 0700);
  return inbox;
}

FileLocation GatherOptionsManager::GetRevocationListPath() {
  // The inner call creates the folder before the file name is added. The .pem file itself is not
  // created, so a caller must expect it to be absent.
  return ChildFolder(CreatedFolder(ChildFolder(MirrorServerFolder(), "RevocationList")), "RevocationList.pem");
}

FileLocation GatherOptionsManager::GetWWWRootFolder() { return CreatedFolder(WebRootLocation()); }

FileLocation GatherOptionsManager::GetSiteFolder() {
  return CreatedFolder(ChildFolder(ChildFolder(GetWWWRootFolder(), "qzmirror"), "qzsites"));
}

FileLocation GatherOptionsManager::GetGatherWorkFolder() {
  // Being under the same web root as the site folder keeps the publishing rename within one file
  // system, unless one of the two is a mount of its own. Moving this folder elsewhere could make
  // that rename fail.
  const FileLocation work = ChildFolder(GetWWWRootFolder(), "gatherwork");
  CreateDirectoryChecked(work, 0700);
  return work;
}

FileLocation GatherOptionsManager::GetGatherCacheFolder() {
  return CreatedFolder(ChildFolder(GetSiteFolder(), "gathercache"));
}

FileLocation GatherOptionsManager::GetClientActionSiteFolder() {
  CopiedUString<UTF8> text;
  {
    // The inner scope releases the lock as soon as the text is read; the text is declared outside
    // it so that it outlives the hold.
    const CriticalSectionHold hold(lock_);
    text = ReadRelaySettingText(kClientSettings, GatherSettingNames::kClientActionSiteFolder);
  }
  if (!text.IsEmpty()) {
    // A configured folder is returned as named, without being created here; the same goes for the
    // fallback below.
    return PathSettingLocation(text.Text());
  }
  return ChildFolder(ChildFolder(GetClientStorageLocation(), "__VYDData"), "actionsite");
}

FileLocation GatherOptionsManager::GetUnpackDirectoryPath() {
  CopiedUString<UTF8> text;
  {
    const CriticalSectionHold hold(lock_);
    text = ReadRelaySettingText(kClientSettings, GatherSettingNames::kUnpackDirectoryPath);
  }
  if (!text.IsEmpty()) {
    return PathSettingLocation(text.Text());
  }
  const FileLocation temporary = TemporaryDirectory();
  // Reached only without a configured path. An existing temporary folder keeps the mode it has; a
  // missing one gets its parents first, then the mode 0700 on the last folder alone.
  if (!temporary.Exists()) {
    CreateDirectoryChain(temporary.Parent());
    CreateDirectoryChecked(temporary, 0700);
  }
  return temporary;
}

FileLocation GatherOptionsManager::GetKembrelDataDirectory() {
  // MachinePathOr both reads the value and picks the fallback, so here the lock spans the two,
  // unlike in the two getters above.
  const CriticalSectionHold hold(lock_);
  return MachinePathOr(GatherSettingNames::kKembrelDataDirectory, "KembrelData");
}

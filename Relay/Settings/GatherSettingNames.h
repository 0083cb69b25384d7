#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Every setting that the gather options read, in one table: the client settings ("_VYDGather_..."
// read by name through ReadClientSettingNumber, ReadClientSettingBool or ReadClientSettingString),
// the relay settings of the client settings store (kind 2, application, module and variable, read
// through ConfigurationNumber or ConfigurationString made at each call) and the values of the
// gather service subsection. Numbers are unsigned 32 bits; a number without an upper bound has the
// bound 4294967295. Threads: constants.

// A number of the client settings: its full name, bounds and default.
struct GatherNumberSetting {
  UText<UTF8> name;
  std::uint32_t minimum;
  std::uint32_t maximum;
  std::uint32_t defaultValue;
};
// A flag of the client settings (a number from 0 to 1): its full name and default.
struct GatherFlagSetting {
  UText<UTF8> name;
  bool defaultValue;
};
// A number of the relay settings (store kind 2): application, module, variable, lower bound and
// default.
struct GatherRelayNumberSetting {
  UText<UTF8> application;
  UText<UTF8> module;
  UText<UTF8> variable;
  std::uint32_t minimum;
  std::uint32_t defaultValue;
};
// A text of the relay settings (store kind 2); empty means not set.
struct GatherRelayTextSetting {
  UText<UTF8> application;
  UText<UTF8> module;
  UText<UTF8> variable;
};

inline constexpr std::uint32_t kNoUpperBound = 0xFFFFFFFFu;

namespace GatherSettingNames {

// Client settings: numbers.
inline constexpr GatherNumberSetting kCacheLimitMB{"_VYDGather_Download_CacheLimitMB", 0,
                                                   kNoUpperBound, 1024};
inline constexpr GatherNumberSetting kDiffCacheLimitMB{"_VYDGather_Download_DiffCacheLimitMB", 0,
                                                       kNoUpperBound, 4};
inline constexpr GatherNumberSetting kLimitBytesPerSecond{"_VYDGather_Download_LimitBytesPerSecond",
                                                          0, kNoUpperBound, 0};
inline constexpr GatherNumberSetting kDynamicThrottleEnabled{
    "_VYDGather_Download_DynamicThrottleEnabled", 0, kNoUpperBound, 0};
inline constexpr GatherNumberSetting kDynamicThrottleMaxBytesPerSecond{
    "_VYDGather_Download_DynamicThrottleMaxBytesPerSecond", 0, kNoUpperBound, kNoUpperBound};
inline constexpr GatherNumberSetting kDynamicThrottleMinBytesPerSecond{
    "_VYDGather_Download_DynamicThrottleMinBytesPerSecond", 0, kNoUpperBound, 0};
inline constexpr GatherNumberSetting kDynamicThrottlePercentage{
    "_VYDGather_Download_DynamicThrottlePercentage", 0, 100, 0};
inline constexpr GatherNumberSetting kInactivityTimeout{"_VYDGather_Download_InactivityTimeout", 0,
                                                        kNoUpperBound, 30};
inline constexpr GatherNumberSetting kMaxDownloadJobs{"_VYDGather_Download_MaxDownloadJobs", 0,
                                                      kNoUpperBound, kNoUpperBound};
inline constexpr GatherNumberSetting kRetryLimit{"_VYDGather_Download_RetryLimit", 0, kNoUpperBound,
                                                 5};
inline constexpr GatherNumberSetting kRetryMinutes{"_VYDGather_Download_RetryMinutes", 0,
                                                   kNoUpperBound, 10};
inline constexpr GatherNumberSetting kNumVersionsToServe{"_VYDGather_Download_NumVersionsToServe",
                                                         0, kNoUpperBound, 7};
inline constexpr GatherNumberSetting kNumWebUIVersionsToServe{
    "_VYDGather_Download_NumWebUIVersionsToServe", 0, kNoUpperBound, 1};
inline constexpr GatherNumberSetting kIndexerWaitTime{"_VYDGather_Indexer_WaitTime", 0,
                                                      kNoUpperBound, 32};
inline constexpr GatherNumberSetting kLogGatherFailedAsError{"_VYDGather_Log_GatherFailedAsError",
                                                             0, kNoUpperBound, 1};

// Client settings: flags.
inline constexpr GatherFlagSetting kCheckInternetFlag{"_VYDGather_Download_CheckInternetFlag",
                                                      true};
inline constexpr GatherFlagSetting kCheckParentFlag{"_VYDGather_Download_CheckParentFlag", true};
inline constexpr GatherFlagSetting kHasHashIndex{"_VYDGather_Download_HasHashIndex", false};
// Read only when "_VYDGather_Download_HasHashIndex" is absent.
inline constexpr GatherFlagSetting kHasSha1Index{"_VYDGather_Download_HasSha1Index", false};
inline constexpr GatherFlagSetting kHasUrlIndex{"_VYDGather_Download_HasUrlIndex", false};
inline constexpr GatherFlagSetting kUseDownloadService{"_VYDGather_Comm_UseDownloadService", false};
inline constexpr GatherFlagSetting kUseUrlMoniker{"_VYDGather_Comm_UseUrlMoniker", true};
inline constexpr GatherFlagSetting kRefreshGatherOnFileError{"_VYDGather_RefreshGatherOnFileError",
                                                             false};

// Client settings: texts (absent is not set).
inline constexpr UText<UTF8> kThrottleGroup = "_VYDGather_Download_ThrottleGroup";
inline constexpr UText<UTF8> kDefaultThrottleGroup = "ipaddress";
inline constexpr UText<UTF8> kHashIndexPath = "_VYDGather_Download_HashIndexPath";
// Read only when "_VYDGather_Download_HashIndexPath" is absent.
inline constexpr UText<UTF8> kSha1IndexPath = "_VYDGather_Download_Sha1IndexPath";
inline constexpr UText<UTF8> kUrlIndexPath = "_VYDGather_Download_UrlIndexPath";
inline constexpr UText<UTF8> kIndexerTriggerPath = "_VYDGather_Indexer_TriggerPath";
inline constexpr UText<UTF8> kParentRelayURL = "_VYDGather_Comm_ParentRelayURL";

// Relay settings: numbers.
inline constexpr GatherRelayNumberSetting kActiveLoopDelayMilliseconds{
    "VYDGather", "Mirror", "ActiveLoopDelayMilliseconds", 0, 1000};
inline constexpr GatherRelayNumberSetting kInactiveLoopDelayMilliseconds{
    "VYDGather", "Mirror", "InactiveLoopDelayMilliseconds", 0, 3000};
inline constexpr GatherRelayNumberSetting kPreGatherThresholdMinutes{
    "VYDGather", "Mirror", "PreGatherThresholdMinutes", 0, 1440};
inline constexpr GatherRelayNumberSetting kSiteVersionPollingPeriod{
    "VYDGather", "Mirror", "SiteVersionPollingPeriod", 0, 30};
inline constexpr GatherRelayNumberSetting kConnectivityFailureInterval{
    "VYDGather", "ConnectivityTest", "FailureInterval", 0, 1};
inline constexpr GatherRelayNumberSetting kConnectivitySuccessInterval{
    "VYDGather", "ConnectivityTest", "SuccessInterval", 0, 10};
inline constexpr GatherRelayNumberSetting kResolveVersionConflicts{"VYDRelay", "GatherMirror",
                                                                   "ResolveVersionConflicts", 0, 1};
inline constexpr GatherRelayNumberSetting kUpstreamCheckPeriodMinutes{
    "VYDRelay", "GatherMirror", "UpstreamCheckPeriodMinutes", 0, 360};
// The largest archive a gather unpacks, in MB: the limit of every archive extraction of site
// gathering.
inline constexpr GatherRelayNumberSetting kExtractLimitMB{"VYDRelay", "GatherService",
                                                          "ExtractLimitMB", 1, 10240};
// The most site URLs that receive a site ID, and the most gather requests that wait.
inline constexpr GatherRelayNumberSetting kMaxSiteIDs{"VYDRelay", "GatherMirror", "MaxSiteIDs", 1,
                                                      10000};

// Relay settings: texts.
inline constexpr GatherRelayTextSetting kClientActionSiteFolder{"VYDRelay", "GatherMirror",
                                                                "ClientActionSiteFolder"};
inline constexpr GatherRelayTextSetting kUnpackDirectoryPath{"VYDRelay", "GatherService",
                                                             "UnpackDirectoryPath"};
// The content host that the connectivity test asks; empty: none.
inline constexpr GatherRelayTextSetting kContentHostTestURL{"VYDGather", "ConnectivityTest",
                                                            "ContentHostURL"};

// Values of the gather service subsection (HKEY_LOCAL_MACHINE "Software\Tarvok\Dazovevari
// Ruruvo\GatherService").
inline constexpr UText<UTF8> kConnectivityTestResult = "ConnectivityTestResult";
inline constexpr UText<UTF8> kDownloadMirrorURL = "DownloadMirror URL";

// Machine values (store kind 1) of "Dazovevari Ruruvo": the web root is WebRootLocation's.
inline constexpr UText<UTF8> kMachineApplication = "Dazovevari Ruruvo";
inline constexpr GatherRelayTextSetting kZolverBufferDir{kMachineApplication, "Zolver",
                                                         "BufferDir"};
inline constexpr GatherRelayTextSetting kZolverFastBufferDir{kMachineApplication, "Zolver",
                                                             "FastBufferDir"};
inline constexpr GatherRelayTextSetting kKembrelDataDirectory{kMachineApplication, "Kembrel",
                                                              "DataDirectoryPath"};

}  // namespace GatherSettingNames

/*
 * Gathers the settings for received reports: directories, limits, timeouts, the parent's URL and
 * the keys. Some values come from the machine's registry key and others from the relay's client
 * settings. The two collection directories and the request timeout are read once in the
 * constructor, while most getters read their setting at every call. Unless made for display, the
 * object also opens the name sources behind the Next...Location methods and loads the keys.
 */
#include "Relay/ReportUpload/Store/PostResultsConfiguration.h"

#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/OpenSSL/CipherLengths.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "PostResults";
constexpr UText<UTF8> kMachineKey = "Software\\Tarvok\\Dazovevari Ruruvo\\PostResults";
constexpr std::uint32_t kDefaultRequestTimeoutSeconds = 300;

// A relay number, made at every call (it reads once), as the unsigned 32 bits it stores.
std::uint32_t RelayNumber(UText<UTF8> variable, std::uint32_t defaultValue) {
  // The number passes through a signed 32-bit setting and back, so a stored -1 comes out as
  // 4294967295.
  const ConfigurationNumber setting(kClientSettings, kApplication, kModule, variable,
                                    static_cast<std::int32_t>(defaultValue));
  return static_cast<std::uint32_t>(setting.Value());
}

// A value that cannot be read gives the default, without an error.
std::uint32_t MachineNumber(UText<UTF8> value, std::uint32_t defaultValue) {
  std::uint32_t number = defaultValue;
  return RegistryReadDWORD(RegistryRoot::kLocalMachine, kMachineKey, value, number) ? number
                                                                                    : defaultValue;
}

// An empty text means that the directory is not set, and must not be turned into a location.
std::optional<FileLocation> PathOrNone(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return std::nullopt;
  }
  return PathSettingLocation(text);
}

std::optional<FileLocation> MachinePath(UText<UTF8> value) {
  AutoUString<UTF8> text;
  if (!RegistryReadString(RegistryRoot::kLocalMachine, kMachineKey, value, text)) {
    return std::nullopt;
  }
  return PathOrNone(text.Text());
}

// The empty default makes an absent setting end up as none, the same as one set to an empty text.
std::optional<FileLocation> RelayPath(UText<UTF8> variable) {
  const ConfigurationString setting(kClientSettings, kApplication, kModule, variable, "");
  return PathOrNone(setting.Value());
}

}  // namespace

// The timeout is widened to 64 bits before the multiplication: 300 seconds become 300000000
// microseconds, and in 32 bits anything above 4294 seconds would wrap.
PostResultsConfiguration::PostResultsConfiguration(ReportSettings& options,
                                                   ReportCertificateSource& masthead, Use use)
    : collection_(options.GetZolverBufferDir()),
      fastCollection_(options.GetZolverFastBufferDir()),
      requestTimeout_(static_cast<std::int64_t>(
                          MachineNumber("TimeoutSeconds", kDefaultRequestTimeoutSeconds)) *
                      kMicrosecondsPerSecond),
      keys_(masthead) {
  // For display only the settings are wanted: no name source is opened and no key is loaded. The
  // getters work on such an object, but the three Next...Location methods with a requirement check
  // fail.
  if (use == Use::kDisplay) {
    return;
  }
  collectionNames_.emplace(collection_);
  fastNames_.emplace(fastCollection_);
  forwardingNames_.emplace(GetForwardingBufferDirectory());
  // The copy directory is scanned only here, though its getter reads the registry at every call; a
  // directory set later is not scanned until a new object is made.
  if (const std::optional<FileLocation> copies = GetCarbonCopyDirectory()) {
    collectionNames_->ScanExisting(*copies);
  }
  if (const std::optional<FileLocation> copies = GetQueryCarbonCopyDirectory()) {
    fastNames_->ScanExisting(*copies);
  }
  keys_.LoadDecryptionKeys();
  keys_.LoadEncryptionCertificate();
}

// This and the other working directories lie under collection_, so they stay the same for the life
// of the object even if the buffer directory setting changes.
FileLocation PostResultsConfiguration::GetTemporaryDirectory() {
  return FileLocation(collection_, "TemporaryDir");
}

FileLocation PostResultsConfiguration::GetForwardingBufferDirectory() {
  return FileLocation(collection_, "ForwardingBufferDir");
}

FileLocation PostResultsConfiguration::GetDebugDirectory() {
  return FileLocation(collection_, "Debug");
}

FileLocation PostResultsConfiguration::GetForwardedDirectory() {
  return FileLocation(collection_, "ForwardedDir");
}

std::optional<FileLocation> PostResultsConfiguration::GetCarbonCopyDirectory() {
  return MachinePath("CarbonCopyPath");
}

std::optional<FileLocation> PostResultsConfiguration::GetQueryCarbonCopyDirectory() {
  return MachinePath("QueryCarbonCopyPath");
}

// The raw copy directories come from the relay's client settings, unlike the other copy
// directories, which come from the registry.
std::optional<FileLocation> PostResultsConfiguration::GetRawCarbonCopyDirectory() {
  return RelayPath("RawCarbonCopyPath");
}

std::optional<FileLocation> PostResultsConfiguration::GetQueryRawCarbonCopyDirectory() {
  return RelayPath("QueryRawCarbonCopyPath");
}

FileLocation PostResultsConfiguration::NextCollectionLocation() {
  // Holds only for an object not made for display, as the constructor fills the names after its
  // early return.
  VYD_REQUIRE(collectionNames_.has_value());
  return collectionNames_->NextLocation();
}

FileLocation PostResultsConfiguration::NextFastCollectionLocation() {
  VYD_REQUIRE(fastNames_.has_value());
  return fastNames_->NextLocation();
}

FileLocation PostResultsConfiguration::NextForwardingLocation() {
  VYD_REQUIRE(forwardingNames_.has_value());
  return forwardingNames_->NextLocation();
}

// The setting is read at each call, so raw copies can be switched on or off while the relay runs.
// None means that no raw copy is to be kept.
std::optional<FileLocation> PostResultsConfiguration::NextRawCarbonCopyLocation() {
  return NextRawLocation(GetRawCarbonCopyDirectory(), rawCarbonCopyNames_);
}

std::optional<FileLocation> PostResultsConfiguration::NextQueryRawCarbonCopyLocation() {
  return NextRawLocation(GetQueryRawCarbonCopyDirectory(), queryRawCarbonCopyNames_);
}

// Makes the name source on first use and drops it when the setting is cleared; setting a directory
// again then starts a new one. `names` is one of the two raw copy members, and both are guarded by
// the same lock.
std::optional<FileLocation> PostResultsConfiguration::NextRawLocation(
    const std::optional<FileLocation>& setting, std::unique_ptr<ReportCollectionDirectory>& names) {
  const CriticalSectionLock hold(rawCarbonCopyLock_);
  if (!setting) {
    names.reset();
    return std::nullopt;
  }
  if (!names) {
    names = std::make_unique<ReportCollectionDirectory>(*setting);
  }
  // Still under the lock, since another thread that finds the setting cleared would destroy
  // `names`.
  return names->NextLocation();
}

// In microseconds; the default of 3 seconds gives 3000000.
std::int64_t PostResultsConfiguration::GetResultTimeLimit() {
  return static_cast<std::int64_t>(RelayNumber("ResultTimeLimit", 3)) * kMicrosecondsPerSecond;
}

std::uint64_t PostResultsConfiguration::GetResultSizeLimit() {
  return RelayNumber("ResultSizeLimit", 1048576);
}

std::uint64_t PostResultsConfiguration::GetQueryResultSizeLimit() {
  return RelayNumber("QueryResultSizeLimit", 1048576);
}

// Returns a copy, because the setting object that holds the text ends with this call. An empty
// result means that no parent URL is set.
CopiedUString<UTF8> PostResultsConfiguration::GetParentRelayURL() {
  const ConfigurationString setting(kClientSettings, kApplication, kModule, "ParentRelayURL", "");
  return CopiedUString<UTF8>(setting.Value());
}

// In microseconds; the default of 600 seconds gives 600000000. It is read at every call, unlike
// the request timeout kept by the constructor.
std::int64_t PostResultsConfiguration::GetPostTimeout() {
  return static_cast<std::int64_t>(RelayNumber("PostTimeoutSeconds", 600)) * kMicrosecondsPerSecond;
}

const EVP_CIPHER* PostResultsConfiguration::GetEncryptionCipher() { return AES256CBCCipher(); }

// This limit and the next are read from the registry at every call, so a change applies without a
// new object; an absent value gives the default.
std::uint32_t PostResultsConfiguration::GetBufferDirectoryMaxCount() {
  return MachineNumber("BufferDirectoryMaxCount", 10000);
}

std::uint32_t PostResultsConfiguration::GetBufferDirectoryMaxSize() {
  return MachineNumber("BufferDirectoryMaxSize", 3145728);
}

#include "Relay/StandIns.h"

#include <mutex>
#include <set>

#include "Relay/GatherService/Masthead/MastheadHeaderStandIn.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

struct StandInNames {
  std::mutex lock;
  std::set<std::string> names;
};

StandInNames& Names() {
  static StandInNames* const names = new StandInNames;
  return *names;
}

constexpr std::uint32_t kLargestNumber = 0xFFFFFFFFu;

std::int64_t DownloadNumber(UText<UTF8> name, std::uint32_t maximum, std::uint32_t defaultValue) {
  std::uint32_t number = defaultValue;
  ReadClientSettingNumber(name, number, 0, maximum, defaultValue);
  return static_cast<std::int64_t>(number);
}

// "No {owner}: dropped {part} {number}" on "debug".
void LogDropped(UText<UTF8> owner, UText<UTF8> part, std::uint64_t number) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "No " << owner << ": dropped " << part << ' ' << number;
  }
}

}  // namespace

void NoteStandIn(UText<UTF8> name) {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  names.names.insert(name.StdString());
}

std::vector<std::string> StandInNamesForTest() {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  return std::vector<std::string>(names.names.begin(), names.names.end());
}

DownloadThrottleOptions ThrottleSettingsStandIn() {
  const std::int64_t limit =
      DownloadNumber("_VYDGather_Download_LimitBytesPerSecond", kLargestNumber, 0);
  const bool dynamic =
      DownloadNumber("_VYDGather_Download_DynamicThrottleEnabled", kLargestNumber, 0) != 0;
  const std::int64_t maximum = DownloadNumber(
      "_VYDGather_Download_DynamicThrottleMaxBytesPerSecond", kLargestNumber, kLargestNumber);
  const std::int64_t minimum =
      DownloadNumber("_VYDGather_Download_DynamicThrottleMinBytesPerSecond", kLargestNumber, 0);
  const std::int64_t percentage =
      DownloadNumber("_VYDGather_Download_DynamicThrottlePercentage", 100, 0);
  AutoUString<UTF8> group;
  if (!ReadClientSettingString("_VYDGather_Download_ThrottleGroup", group)) {
    group = "ipaddress";
  }
  return DownloadThrottleOptions(
      limit, group.Text(),
      DynamicThrottleOptions(dynamic, maximum, minimum, static_cast<std::uint8_t>(percentage)));
}

bool UseCurrentClientCertificateStandIn() { return true; }

FileLocation RevocationListPathStandIn() {
  const FileLocation folder =
      GetServerStoragePath().Child(FileName("Mirror Server")).Child(FileName("RevocationList"));
  CreateDirectoryChain(folder);
  return folder.Child(FileName("RevocationList.pem"));
}

FileLocation DownloadStateDatabasePathStandIn() {
  const FileLocation folder =
      GetServerStoragePath().Child(FileName("Mirror Server")).Child(FileName("config"));
  CreateDirectoryChain(folder);
  return folder.Child(FileName("DownloadState.db"));
}

FileLocation DownloadsFolderStandIn() {
  return HTTPServerConfiguration::ReadServerRootPath("VYDRelay", "")
      .Child(FileName("qzmirror"))
      .Child(FileName("downloads"));
}

bool NewActionSiteVersionStandIn(std::uint32_t version, bool) {
  LogDropped("gather state", "action site version", version);
  return false;
}

bool NewSiteVersionByURLHashStandIn(std::uint32_t version, std::uint32_t, bool) {
  LogDropped("gather state", "site version", version);
  return false;
}

bool HandleActionDownloadPingStandIn(std::uint32_t actionID) {
  LogDropped("download manager", "download of action", actionID);
  return false;
}

bool HandleDynamicDownloadPingStandIn(std::uint32_t digestCRC) {
  LogDropped("download manager", "dynamic download", digestCRC);
  return false;
}

void HandleMailboxNotificationStandIn(const std::vector<MailboxVersionItem>& items) {
  LogDropped("mailbox state", "mailbox versions, count", items.size());
}

bool QueryStoreAddStandIn(const FastQuery& query) {
  LogDropped("query store", "query", query.queryId);
  return false;
}

std::optional<std::uint64_t> CertificateComputerIDStandIn(AcceptedSocket&) { return std::nullopt; }

ExpectedSiteVersionMap ExpectedSiteVersionsStandIn() { return ExpectedSiteVersionMap(); }

ManyVersion MailboxVersionStandIn(std::uint64_t) { return ManyVersion(); }

MastheadSummaryFields MastheadSummaryStandIn() {
  return MastheadSummaryFields{MinimumSupportedRelayLevelStandIn()};
}

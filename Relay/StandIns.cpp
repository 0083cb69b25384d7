#include "Relay/StandIns.h"

#include <mutex>
#include <set>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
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

/*
 * Turns stored settings into the limits, times and directories that uploads work with. Each getter
 * builds a setting object, reads it once and converts the value, so two calls in one request may
 * see different values. Directory getters also create what they name, which means that a plain
 * read can touch the disk and fail. The cleanup period stands outside the class and needs no
 * manager.
 */
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"

#include <limits>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber64.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kPostFile = "PostFile";
constexpr UText<UTF8> kUploadManager = "UploadManager";
constexpr UText<UTF8> kDefaultBufferDirectory =
    "C:\\Program Files\\Tarvok Enterprise\\VYD Server\\UploadManagerData\\BufferDir";

// Made at every call, so each reads the setting once.
std::uint32_t Number32(UText<UTF8> module, UText<UTF8> variable, std::uint32_t defaultValue) {
  const ConfigurationNumber setting(kClientSettings, kApplication, module, variable,
                                    static_cast<std::int32_t>(defaultValue));
  // A negative setting wraps instead of failing: -1 becomes 4294967295.
  return static_cast<std::uint32_t>(setting.Value());
}

std::uint64_t Number64(UText<UTF8> module, UText<UTF8> variable, std::uint64_t defaultValue) {
  const ConfigurationNumber64 setting(kClientSettings, kApplication, module, variable,
                                      static_cast<std::int64_t>(defaultValue));
  // Wraps likewise, so a limit set to -1 becomes 18446744073709551615.
  return static_cast<std::uint64_t>(setting.Value());
}

FileLocation MadeDirectory(FileLocation location) {
  CreateDirectoryChain(location);
  return location;
}

}  // namespace

// Widened to 64 bits before multiplying, so no 32-bit number of seconds overflows; the default 300
// gives 300000000 microseconds.
PostFileOptionsManager::PostFileOptionsManager()
    : requestTimeout_(static_cast<std::int64_t>(Number32(kPostFile, "TimeoutSeconds", 300)) *
                      kMicrosecondsPerSecond) {}

FileLocation PostFileOptionsManager::BufferDirectory() const {
  const ConfigurationString setting(kClientSettings, kApplication, kUploadManager,
                                    "BufferDirectory", kDefaultBufferDirectory);
  return MadeDirectory(PathSettingLocation(setting.Value()));
}

FileLocation PostFileOptionsManager::ServerRootPath() const {
  return MadeDirectory(HTTPServerConfiguration::ReadServerRootPath(kApplication, ""));
}

std::uint64_t PostFileOptionsManager::BufferDirectoryMaxCount() const {
  return Number64(kUploadManager, "BufferDirectoryMaxCount", 10000);
}

std::uint64_t PostFileOptionsManager::BufferDirectoryMaxSize() const {
  return Number64(kUploadManager, "BufferDirectoryMaxSize", 1073741824);
}

std::uint64_t PostFileOptionsManager::ChunkSize() const {
  return Number64(kPostFile, "ChunkSize", 0);
}

std::uint64_t PostFileOptionsManager::CompressedFileMaxSize() const {
  return Number64(kUploadManager, "CompressedFileMaxSize", 20971520);
}

std::uint64_t PostFileOptionsManager::ComputerFolderCount() const {
  return Number64(kPostFile, "ComputerFolderCount", 100);
}

std::uint64_t PostFileOptionsManager::ThrottleBytesPerSecond() const {
  // Kilobytes to bytes: 100 becomes 102400, and 0 stays 0.
  return Number64(kPostFile, "ThrottleKBPS", 0) << 10;
}

bool PostFileOptionsManager::AllowConsoleUploads() const {
  return Number32(kUploadManager, "AllowConsoleUploads", 0) != 0;
}

FileLocation PostFileOptionsManager::BufferUploadDirectory() {
  // Two directories are made here, first the buffer directory by its own getter, then the child.
  return MadeDirectory(BufferDirectory().Child(FileName("sha1")));
}

FileLocation PostFileOptionsManager::ConsoleUploadDirectory() {
  return MadeDirectory(ServerRootPath().Child(FileName("Uploads")));
}

std::int64_t UploadCleanupPeriod() {
  const std::int64_t hours = Number32(kUploadManager, "CleanupHours", 72);
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  // Dividing the limit tests for overflow without causing it. Up to 2562047788 hours are
  // multiplied; more, such as a setting of -1 read as 4294967295, gives the largest value, which
  // no entry's age can exceed.
  return hours > kLongest / kMicrosecondsPerHour ? kLongest : hours * kMicrosecondsPerHour;
}

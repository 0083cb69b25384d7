#pragma once
#include <cstdint>

#include "Relay/ReportUpload/Uploads/UploadLocationsProvider.h"

// The settings and directories of file uploads, read from the client settings of application
// "VYDRelay" at every call (a change counts at the next use) except the request time-out, read
// once when the manager is made. Numbers marked 32-bit are taken as unsigned 32 bits.
//   "PostFile": TimeoutSeconds (32-bit, 300), ChunkSize (0: no limit), ThrottleKBPS (0: none),
//     ComputerFolderCount (100).
//   "UploadManager": BufferDirectory (the "UploadManagerData\BufferDir" folder of
//     "C:\Program Files\Tarvok Enterprise\VYD Server"), BufferDirectoryMaxCount (10000),
//     BufferDirectoryMaxSize (1073741824), CompressedFileMaxSize (20971520),
//     AllowConsoleUploads (32-bit, 0: off), CleanupHours (32-bit, 72; UploadCleanupPeriod).
//   "HTTPServer": ServerRootPath (HTTPServerConfiguration::ReadServerRootPath: the web root when
//     absent or empty).
// A path's text names a location as PathSettingLocation says (a Windows path lies under the
// state root), so the upload manager, which reads the same text, finds the same directory.
// Reading a path makes that directory with its parents (CreateDirectoryChain): its failures
// (FileFoundError where a file has the name) and EmptyFileLocationError for an empty text reach
// the caller.
// Threads: any thread; it holds nothing that changes.
class PostFileOptionsManager : public UploadLocationsProvider {
 public:
  PostFileOptionsManager();

  // Microseconds.
  std::int64_t RequestTimeout() const noexcept { return requestTimeout_; }
  FileLocation BufferDirectory() const;
  FileLocation ServerRootPath() const;
  std::uint64_t BufferDirectoryMaxCount() const;
  std::uint64_t BufferDirectoryMaxSize() const;
  std::uint64_t ChunkSize() const;
  std::uint64_t CompressedFileMaxSize() const;
  std::uint64_t ComputerFolderCount() const;
  std::uint64_t ThrottleBytesPerSecond() const;
  bool AllowConsoleUploads() const;

  FileLocation BufferUploadDirectory() override;
  FileLocation ConsoleUploadDirectory() override;

 private:
  const std::int64_t requestTimeout_;
};

// How long the hash state of a console upload may lie idle: "UploadManager" CleanupHours
// (default 72) in microseconds, read at every call; hours beyond what 64 bits of microseconds hold
// (from 2562048) give the largest value instead of a negative one.
std::int64_t UploadCleanupPeriod();

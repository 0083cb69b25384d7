/*
 * Deletes partial upload files that have not been written to for longer than the cleanup period. A
 * periodic task works out one cutoff time and applies it to the Temp folder of the buffer
 * directory and to that of the server root. Failures to list or delete do not leave the sweep, so
 * one bad folder or file does not stop the rest.
 */
#include "Relay/ReportUpload/Uploads/FailedUploadCleanup.h"

#include <vector>

#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

void RemoveStalePartialFiles(const FileLocation& folder, std::int64_t cutoff) {
  // A missing folder just means nothing to clean, so it is not logged as a listing failure.
  if (FileAttributes::Read(folder) == FileAttributes::kMissing) {
    return;
  }
  // Collected first and deleted afterwards, so the folder does not change while it is being
  // listed.
  std::vector<FileLocation> stale;
  try {
    for (FileLoop loop(folder, "*.*"); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      const UText<UTF8> name = item.NameText();
      // The leading underscore marks a partial file; anything else in the folder stays, however
      // old. A file last written exactly at the cutoff also stays.
      if (item.IsFound() && !item.IsDirectory() && !name.IsEmpty() && name.begin()[0] == '_' &&
          item.LastWriteTime() < cutoff) {
        stale.push_back(item.Location());
      }
    }
  } catch (...) {
    LogLine(kDebugChannel, UText<UTF8>("PostFile: cannot list " + folder.Text().StdString() + ": " +
                                       DescribeCurrentException().Text().StdString()));
    // Files already collected are left too; the next run lists the folder afresh.
    return;
  }
  for (const FileLocation& file : stale) {
    try {
      DeleteFileItemChecked(file);
    } catch (...) {
      // Tried again at the next run.
    }
  }
}

}  // namespace

void RemoveFailedUploads(PostFileOptionsManager& options) {
  const std::int64_t cutoff = CurrentClock().WallMicroseconds() - UploadCleanupPeriod();
  RemoveStalePartialFiles(options.BufferDirectory().Child(FileName("Temp")), cutoff);
  RemoveStalePartialFiles(options.ServerRootPath().Child(FileName("Temp")), cutoff);
}

void RegisterFailedUploadCleanup(TaskScheduler& scheduler, PostFileOptionsManager& options) {
  // The setting is in minutes, hence the unit; without it the task runs hourly.
  scheduler.AddPeriodicTask("VYDRelay", "PostFilePlugIn", "FailedUploadCleanupIntervalMinutes")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(60 * kMicrosecondsPerMinute)
      .SetName("FailedUploadCleanupIntervalMinutes")
      .Commit([&options](const Event&) { RemoveFailedUploads(options); });
}

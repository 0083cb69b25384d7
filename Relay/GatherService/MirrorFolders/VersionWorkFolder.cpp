/*
 * Makes a uniquely named work folder, moves it into the version's place, and on destruction either
 * undoes that move or only cleans up. The members hold the state: an empty version_ means nothing
 * was published, and exchanged_ tells which way Publish took and so how to reverse it. The order
 * is construct, fill, Publish, Committed.
 */
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"

#include <exception>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

// Call it only from inside a catch block, as it describes the exception being handled.
void LogFailure(UText<UTF8> channel, UText<UTF8> lead, const FileLocation& location) noexcept {
  try {
    if (IsLogEnabled(channel)) {
      LogMessage(channel) << lead << location.Text() << UText<UTF8>(": ")
                          << DescribeCurrentException().Text();
    }
  } catch (const std::exception&) {
    // A log line that cannot be written loses nothing else.
  }
}

// Deletes a tree or a file when something is there.
void DeleteItem(const FileLocation& location) {
  FileItem item;
  // Nothing is there after a committed rename, because the work folder itself has moved away.
  if (!item.Find(location)) {
    return;
  }
  if (item.IsDirectory()) {
    DeleteTreeChecked(location);
  } else {
    RemoveItemChecked(location);
  }
}

}  // namespace

VersionWorkFolder::VersionWorkFolder(const FileLocation& workArea, UText<UTF8> prefix)
    : work_(CreateUniqueDirectoryChecked(workArea, prefix)) {}

VersionWorkFolder::~VersionWorkFolder() {
  if (!version_.IsEmpty() && !committed_) {
    try {
      // An exchange is its own reverse, so the same call puts both folders back; a rename has to
      // be run the other way.
      if (exchanged_) {
        ExchangeItemsChecked(work_, version_);
      } else {
        MoveFileChecked(version_, work_);
      }
    } catch (const std::exception&) {
      LogFailure(kCriticalChannel, "Unable to restore the folder ", version_);
      // Leaving here skips the deletion: after a failed exchange back, the work folder still holds
      // the old content of the version.
      return;
    }
  }
  try {
    DeleteItem(work_);
  } catch (const std::exception&) {
    LogFailure(kDebugChannel, "Unable to delete ", work_);
  }
}

void VersionWorkFolder::Publish(const FileLocation& versionFolder) {
  FileItem existing;
  const bool exchange = existing.Find(versionFolder);
  if (exchange) {
    ExchangeItemsChecked(work_, versionFolder);
  } else {
    MoveFileChecked(work_, versionFolder);
  }
  // Reached only when the move succeeded. If it throws, version_ stays empty and the destructor
  // deletes the work folder without trying to undo anything.
  exchanged_ = exchange;
  version_ = versionFolder;
}

void RemoveGatherWorkLeftovers(const FileLocation& workArea) noexcept {
  std::vector<FileLocation> leftovers;
  try {
    if (!workArea.Exists()) {
      return;
    }
    // The entries are collected first so that deleting them does not disturb the listing.
    for (FileLoop loop(workArea); loop.HasMore(); loop.Next()) {
      leftovers.push_back(loop.Current().Location());
    }
  } catch (const std::exception&) {
    LogFailure(kDebugChannel, "Unable to list ", workArea);
    return;
  }
  for (const FileLocation& leftover : leftovers) {
    try {
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << UText<UTF8>("Removing leftover gather work folder: ")
                                  << leftover.Text();
      }
      DeleteItem(leftover);
    } catch (const std::exception&) {
      LogFailure(kDebugChannel, "Unable to delete ", leftover);
    }
  }
}

/*
 * Polls a change notification handle with a zero timeout and consumes each change it reports.
 */
#include "Shared/Portable/Vantreel/Platform/DirectoryChangeWatcher.h"

#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"

DirectoryChangeWatcher::DirectoryChangeWatcher(const FileLocation& directory) { Arm(directory); }

void DirectoryChangeWatcher::Arm(const FileLocation& directory) {
  // Emptied first, so that when watching the new directory raises, the watcher is left unarmed
  // rather than still on the old one.
  handle_ = ChangeNotificationHandle();
  handle_ = WatchDirectoryChanges(
      directory, false, kNotifyChangeFileName | kNotifyChangeSize | kNotifyChangeLastWrite);
}

bool DirectoryChangeWatcher::HasChanged() {
  if (!handle_.IsValid() || WaitForObjectChecked(handle_.Descriptor(), 0) != kWaitObject0) {
    return false;
  }
  NextDirectoryChange(handle_);
  return true;
}

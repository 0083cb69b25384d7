#pragma once
#include "Shared/Portable/Vantreel/Files/ChangeNotificationHandle.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Tells cheaply whether anything changed in one directory since the last look: files created,
// deleted, renamed, grown or written, in that directory only (not below it). The report key store
// asks it before handing out its keys, and reads the key directory again after a change. A change
// it reports may have touched nothing that matters; callers look again. Threads: one thread at a
// time (the key store asks it under its own lock).
class DirectoryChangeWatcher {
 public:
  // Not armed: HasChanged is false.
  DirectoryChangeWatcher() = default;
  // Arms the watcher on the directory. Raises Windows::Error as WatchDirectoryChanges does (2 for a
  // missing directory).
  explicit DirectoryChangeWatcher(const FileLocation& directory);

  // Arms the watcher on the directory, closing an earlier one first.
  void Arm(const FileLocation& directory);
  // Tests without waiting; when a change arrived since the last call (or since arming), consumes
  // it, re-arms, and answers true. Raises Windows::Error when the test or the re-arming fails.
  bool HasChanged();
  // The descriptor beneath, readable while a change is pending, to wait on beside events; -1 when
  // not armed.
  int Descriptor() const noexcept { return handle_.Descriptor(); }

 private:
  ChangeNotificationHandle handle_;
};

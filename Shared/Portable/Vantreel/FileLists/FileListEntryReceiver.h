#pragma once
#include "Shared/Portable/Vantreel/FileLists/FileListEntry.h"

// Where the entries of a file list are delivered, one call per entry, each entry handed over to
// be kept or dropped. Threads: the reading thread.
class FileListEntryReceiver {
 public:
  virtual ~FileListEntryReceiver() = default;
  virtual void OnEntry(FileListEntry&& entry) = 0;
};

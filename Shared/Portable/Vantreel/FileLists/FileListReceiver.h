#pragma once
#include "Shared/Portable/Vantreel/FileLists/FileListEntryReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"

// Where whole file lists are delivered: OnListHeaders with the list's headers, OnEntry for each
// entry, then OnListEnd. A document may deliver several lists one after the other.
// Threads: the reading thread.
class FileListReceiver : public FileListEntryReceiver {
 public:
  virtual void OnListHeaders(const FileListHeaderSet& headers) = 0;
  virtual void OnListEnd() = 0;
};

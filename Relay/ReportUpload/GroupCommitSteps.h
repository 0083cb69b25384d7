#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

// The two steps of a group commit that reach the disk (ReportGroupCommitter.h): a seam, so that
// tests can hold a commit in place or make a step fail.
// Threads: the committing thread of the moment; one call at a time.
class GroupCommitSteps {
 public:
  virtual ~GroupCommitSteps() = default;
  // Writes the data of an open file out, to be made durable by the flush of the folder that its
  // name is then moved into (FileWritingPath::WriteDataForFolderFlush). Raises the file's error.
  virtual void WriteData(WindowsPlatform::FileWritingPath& file) = 0;
  // Makes the names moved into the folder durable, and with them the data written out before
  // (FlushFolder). Raises the folder's error.
  virtual void FlushFolder(const FileLocation& folder) = 0;
};

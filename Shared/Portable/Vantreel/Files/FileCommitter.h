#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

// The last step of a FileReplacingDataSink given one: makes a written temporary file durable under
// its target name, which a committer may do together with the files of other threads.
// Ownership: none. Threads: any number of writers at once, each with its own file.
class FileCommitter {
 public:
  virtual ~FileCommitter() = default;
  // Flushes and closes `path`, the open temporary file at `temporary`, moves it onto `target` and
  // makes the move durable; returns once both the data and the name are on the disk. A failure
  // before the move deletes the temporary file; a failure after it leaves the target replaced. The
  // path is closed on every return and every failure.
  virtual void Commit(WindowsPlatform::FileWritingPath& path, const FileLocation& temporary,
                      const FileLocation& target) = 0;
};

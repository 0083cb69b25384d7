#pragma once
#include "Shared/Portable/Vantreel/Time/Time.h"

// Where the low-frequency task marks the downloads that count as obsolete: the download manager
// (ServiceDownloadManager) deletes the rows last changed before the cut-off in its next round, then
// forgets it.
// Ownership: borrowed; the owner outlives the scheduler's threads. Threads: the scheduler's.
class ObsoleteDownloadCutoff {
 public:
  virtual ~ObsoleteDownloadCutoff() = default;
  virtual void SetObsoleteCutoff(Time cutoff) = 0;
};

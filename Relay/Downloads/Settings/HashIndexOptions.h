#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The settings of the hash index: its files, the trigger of the external indexer and whether the
// indexes exist, each read at the moment it is asked for (DownloadSettings.h gives their
// sources). Ownership: an interface; the implementation outlives its users. Threads: any thread.
class HashIndexOptions {
 public:
  virtual ~HashIndexOptions() = default;

  // The empty location when not set.
  virtual FileLocation GetHashIndexPath() = 0;
  virtual FileLocation GetUrlIndexPath() = 0;
  virtual FileLocation GetIndexerTriggerPath() = 0;
  // The largest wait step of the indexer's trigger, in seconds.
  virtual std::uint32_t GetIndexerWaitTime() = 0;
  virtual bool HasHashIndex() = 0;
  virtual bool HasUrlIndex() = 0;
};

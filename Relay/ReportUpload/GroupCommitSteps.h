#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The steps of a group commit that reach the disk (ReportGroupCommitter.h): a seam, so that tests
// can hold a commit in place, place folders on volumes of their own or make a step fail.
// Threads: the committing thread of the moment; one call at a time.
class GroupCommitSteps {
 public:
  virtual ~GroupCommitSteps() = default;
  // The volume that holds the item (VolumeOf). Raises the item's error.
  virtual std::uint64_t VolumeOf(const FileLocation& item) = 0;
  // Makes every change so far on the volume that holds the item durable, the data of every file
  // written there and every name moved there included, in one device flush (FlushVolume). Raises
  // the volume's error.
  virtual void FlushVolume(const FileLocation& item) = 0;
};

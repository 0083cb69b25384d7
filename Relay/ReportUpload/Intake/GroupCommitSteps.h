#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

// How a group commit makes its files durable (ReportGroupCommitter.h).
enum class CommitFlush {
  // Each file's data on its caller's thread (FlushData), then each folder that names moved into,
  // once per commit (FlushFolder): a commit waits for what its group wrote alone.
  kFiles,
  // One flush of each volume per commit (FlushVolume), covering the data and the names of the
  // group and whatever else was written on that volume.
  kVolume,
};
// The way the relay commits its reports: of the two, the one whose answers wait least beside
// another writer of the volume (the 99th percentile) unless it costs more than a tenth of the
// quiet rate; PostResultsLoadBench weighs them, bench/README.md has the figures.
inline constexpr CommitFlush kReportCommitFlush = CommitFlush::kVolume;

// The steps of a group commit that reach the disk (ReportGroupCommitter.h): a seam, so that tests
// can hold a commit in place, place folders on volumes of their own or make a step fail.
// Threads: FlushData and VolumeOf on the thread of the file's caller, any number at once;
// FlushFolder and FlushVolume on the committing thread of the moment, one call at a time.
class GroupCommitSteps {
 public:
  virtual ~GroupCommitSteps() = default;
  // Makes the data of the open file, and its size, durable (fdatasync). Raises the file's error.
  virtual void FlushData(WindowsPlatform::FileWritingPath& path) = 0;
  // Makes the names moved into or out of the folder durable (FlushFolder). Raises the folder's
  // error.
  virtual void FlushFolder(const FileLocation& folder) = 0;
  // The volume that holds the item (VolumeOf). Raises the item's error.
  virtual std::uint64_t VolumeOf(const FileLocation& item) = 0;
  // Makes every change so far on the volume that holds the item durable, the data of every file
  // written there and every name moved there included, in one device flush (FlushVolume). Raises
  // the volume's error.
  virtual void FlushVolume(const FileLocation& item) = 0;
};

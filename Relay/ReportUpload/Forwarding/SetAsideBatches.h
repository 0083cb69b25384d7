#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class PostResultsFileLocations;
class PostResultsForwardingSettings;
class VolumeRoom;

// The batches that the two forwarders set aside in the debug directory ("Debug" of the collection
// directory): each a batch the parent refused again after it had taken another (ForwarderLoop.h),
// kept byte for byte as it was posted under a name of its own: "http<status>-NN" for a batch of
// reports, "fast-http<status>-NN" for one of fast results (status 200 for a batch the parent
// answered without taking it), NN counting on from 01 past any name there, never replacing one.
// Intake counts the debug directory against the report buffer's limits; the batches set aside hold
// at most half of them with the rest of that directory (BufferDirectoryMaxCount files,
// BufferDirectoryMaxSize bytes, read at each Put), so that they can never leave intake refusing
// every report: past it Put refuses, and the refused batch stays where it was.
// A forwarder posts its road's batches once more as they stand (List), and removes each the parent
// takes (Remove), as ForwarderLoop.h says when.
// Ownership: borrows the locations, the settings and the volume's room, which must outlive it.
// Threads: the two forwarders'; Put runs under the lock, so that both keep to one bound and one
// name counter.
class SetAsideBatches {
 public:
  enum class Road { kReports, kFastResults };

  SetAsideBatches(PostResultsFileLocations& locations, PostResultsForwardingSettings& settings,
                  VolumeRoom& room) noexcept
      : locations_(&locations), settings_(&settings), room_(&room) {}
  SetAsideBatches(const SetAsideBatches&) = delete;
  SetAsideBatches& operator=(const SetAsideBatches&) = delete;

  // Sets aside the batch, its file or (null) its text, that the parent refused with `status`:
  // written in the temporary directory, its bytes asked of the volume's room (VolumeRoom.h),
  // synced, moved into the debug directory (made when missing) under the next free name, and that
  // directory synced; its location. Raises SetAsideBoundReached past the bound, the room's
  // VolumeMarginReached and the file errors; nothing of it is left then.
  FileLocation Put(Road road, const FileLocation* file, UText<UTF8> text, std::int32_t status);
  // The road's batches set aside, by the number of their names (the order they were set aside in
  // within one run). A debug directory that cannot be read has none.
  std::vector<FileLocation> List(Road road) const;
  // Removes a batch the parent took. Raises the deletion's failure.
  void Remove(const FileLocation& batch);

  // Whether the name is one of the road's batches set aside.
  static bool IsSetAsideName(Road road, UText<UTF8> name);

 private:
  // Under the lock: raises SetAsideBoundReached when `bytes` more would pass the bound.
  void CheckBound(std::uint64_t bytes);

  PostResultsFileLocations* locations_;
  PostResultsForwardingSettings* settings_;
  VolumeRoom* room_;
  Mutex lock_;
  // The last number given to a name (0: none yet). Under the lock.
  std::uint64_t counter_ = 0;
};

#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class PostResultsFileLocations;
class PostResultsForwardingSettings;
class ReportBufferChanges;
class VolumeRoom;

// What the two forwarders set aside in the debug directory ("Debug" of the collection directory):
// each a report, or a batch of fast results, that the parent refused alone while it took others
// (ForwarderLoop.h). A report goes there as its own file, moved from the forwarding buffer
// directory under "http<status>-<its name>" (status 200 for one the parent answered without taking
// it): a move, which asks the volume for no room. A batch of fast results is kept byte for byte as
// it was posted under "fast-http<status>-NN", NN counting on from 01 past any name there. A name
// never replaces another. Batches set aside by earlier versions as "http<status>-NN" are posted as
// they stand.
// Intake counts the debug directory against the report buffer's limits; what is set aside holds at
// most half of them with the rest of that directory (BufferDirectoryMaxCount files,
// BufferDirectoryMaxSize bytes, read at each Put), so that it can never leave intake refusing
// every report: past it Put refuses, and what was refused stays where it was. The directory is
// counted at most once a second (kRecountMicroseconds), what Put adds counted on meanwhile, so
// that a road refused item after item does not walk it at each.
// With the report buffer's changes (ReportBufferChanges.h), a report set aside stays its poster's:
// its name ends with the poster's mark (PosterNameMark.h: "http<status>-<its name>--<address in
// hex>"), so that the buffer's walk after a restart charges it to that address again, and the
// buffer is told that it holds refused reports, set aside or, past the bound, left out where it
// lies, so that intake refuses that poster's network rather than others (BufferDirectoryUsage.h).
// A forwarder posts its road's items once more (List; IsReport tells a report, to be posted in a
// batch of its own, from a batch posted as it stands), and removes each the parent takes (Remove),
// as ForwarderLoop.h says when.
// Ownership: borrows the locations, the settings and the volume's room, which must outlive it.
// Threads: the two forwarders'; Put runs under the lock, so that both keep to one bound and one
// name counter.
class SetAsideBatches {
 public:
  enum class Road { kReports, kFastResults };

  SetAsideBatches(PostResultsFileLocations& locations, PostResultsForwardingSettings& settings,
                  VolumeRoom& room) noexcept
      : locations_(&locations), settings_(&settings), room_(&room) {}
  // Tells `changes`, which must outlive it, of the reports it sets aside or leaves out.
  SetAsideBatches(PostResultsFileLocations& locations, PostResultsForwardingSettings& settings,
                  VolumeRoom& room, ReportBufferChanges& changes) noexcept
      : locations_(&locations), settings_(&settings), room_(&room), changes_(&changes) {}
  SetAsideBatches(const SetAsideBatches&) = delete;
  SetAsideBatches& operator=(const SetAsideBatches&) = delete;

  // Sets aside the batch, its file or (null) its text, that the parent refused with `status`:
  // written in the temporary directory, its bytes asked of the volume's room (VolumeRoom.h),
  // synced, moved into the debug directory (made when missing) under the next free name, and that
  // directory synced; its location. Raises SetAsideBoundReached past the bound, the room's
  // VolumeMarginReached and the file errors; nothing of it is left then.
  FileLocation Put(Road road, const FileLocation* file, UText<UTF8> text, std::int32_t status);
  // Moves the report `report` that the parent refused with `status` into the debug directory
  // (made when missing) under "http<status>-<its name>" ("-2", "-3", ... after it when that is
  // taken; the poster's mark last) and syncs that directory; its location. Raises
  // SetAsideBoundReached past the bound (the report is told left out) and the file errors; the
  // report is then where it was.
  FileLocation PutReport(const FileLocation& report, std::int32_t status);
  // The road's items set aside, in the order of their names. A debug directory that cannot be
  // read has none.
  std::vector<FileLocation> List(Road road) const;
  // Removes an item the parent took. Raises the deletion's failure.
  void Remove(const FileLocation& item);

  // Whether the name is one of the road's items set aside.
  static bool IsSetAsideName(Road road, UText<UTF8> name);
  // Whether an item of the reports' road is a report set aside (PutReport), not a batch.
  static bool IsReport(const FileLocation& item);

 private:
  // Under the lock: raises SetAsideBoundReached when `bytes` more would pass the bound.
  void CheckBound(std::uint64_t bytes);

  // What the debug directory held when last counted, and what was put in it since.
  struct Counted {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::int64_t at = 0;  // monotonic microseconds
  };

  PostResultsFileLocations* locations_;
  PostResultsForwardingSettings* settings_;
  VolumeRoom* room_;
  ReportBufferChanges* changes_ = nullptr;
  Mutex lock_;
  // The last number given to a name (0: none yet). Under the lock.
  std::uint64_t counter_ = 0;
  // Under the lock; none after a Remove.
  std::optional<Counted> counted_;
};

#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// What the report forwarder tells the report buffer's usage (BufferDirectoryUsage.h) of the files
// it takes out of the buffer's trees, so that what an address posted counts as that address's
// until the parent has it: a report answered 200, the container its reports were packed into, a
// batch or report set aside, a file moved aside. One call for each step, once the step is done;
// nothing the forwarder does waits on the usage: the call only notes, and never raises. A file the
// forwarder never tells of counts until the next walk of the buffer, as any file does.
// Threads: the forwarder's; the usage guards itself.
class ReportBufferChanges {
 public:
  virtual ~ReportBufferChanges() = default;
  // The files of `from` left the buffer's trees: made into the files of `into` (reports packed into
  // a container, a container repacked into two, a report set aside, a file moved aside), or, with
  // none, taken by the parent. Each of `into`, now in the buffer's trees, counts as the addresses
  // of `from` counted, in proportion to what each held, in its own size (its file to the one that
  // held most of it); each of `from` that is no longer there counts no more, from now, and one
  // still there (its deletion failed) counts as before. Called once `into` are in place and `from`
  // removed (or tried).
  virtual void Moved(const std::vector<FileLocation>& from,
                     const std::vector<FileLocation>& into) noexcept = 0;
  // The container `from` was repacked into `into` (committed, and `from` removed or tried), its
  // reports in order: the first `reports[0]` into the first, the next `reports[1]` into the
  // second, and so on. Told instead of Moved, so that each part counts as the posters of its own
  // reports where the buffer knows them one by one; as Moved by default.
  virtual void Repacked(const FileLocation& from, const std::vector<FileLocation>& into,
                        const std::vector<std::size_t>& /*reports*/) noexcept {
    Moved({from}, into);
  }
  // The file holds reports the parent refused as one network's: set aside (`file` its copy in the
  // debug directory, told before Moved tells whose it is), held apart by the forwarder where it
  // lies (in a batch of that network's alone, whatever the road's state), or, `leftOut`, left out
  // where it lies at the set-aside bound (a later refusal without `leftOut` leaves it so). What its
  // addresses hold of it counts as refused reports of their networks until it leaves, so that at
  // the buffer's reserve and at that bound their requests are the ones refused
  // (BufferDirectoryUsage.h). Nothing by default.
  virtual void Refused(const FileLocation& /*file*/, bool /*leftOut*/) noexcept {}
  // The address the file counts as (the one that holds most of it); none when it is nobody's, or
  // by default.
  virtual std::optional<ClientAddressKey> PosterOf(const FileLocation& /*file*/) noexcept {
    return std::nullopt;
  }
  // Every address that holds a part of the file (a container of several posters' reports), each
  // once; none when it is nobody's, when they cannot be told (memory), or by default.
  virtual std::vector<ClientAddressKey> PostersOf(const FileLocation& /*file*/) noexcept {
    return {};
  }
};

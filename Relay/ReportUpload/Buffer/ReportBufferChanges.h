#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// What the report forwarder tells the report buffer's usage (BufferDirectoryUsage.h) of the files
// it makes and removes in the buffer's trees, so that what an address posted counts as that
// address's until the parent has it: a report answered 200, the container its reports were packed
// into, a batch set aside, a file moved aside. Nothing the forwarder does waits on the usage: both
// calls only note, and never raise.
// Order: Made once `into` is in place (committed), then Gone once `from` are removed; a file moved
// is Made from its old location, then Gone there. A file the forwarder never tells of counts until
// the next walk of the buffer, as any file does.
// Threads: the forwarder's; the usage guards itself.
class ReportBufferChanges {
 public:
  virtual ~ReportBufferChanges() = default;
  // `into`, now in the buffer's tree, holds what `from` held (reports packed into a container, the
  // files of a batch set aside as one copy, a report moved aside): it counts as the addresses of
  // `from` counted, in proportion to what each held.
  virtual void Made(const std::vector<FileLocation>& from, const FileLocation& into) noexcept = 0;
  // The files are no longer in the buffer's trees (removed once the parent took them, or once
  // made into another): what they held counts no more, from now. Files still there are passed
  // over.
  virtual void Gone(const std::vector<FileLocation>& files) noexcept = 0;
};

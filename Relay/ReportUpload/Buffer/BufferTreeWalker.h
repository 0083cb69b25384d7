#pragma once
#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"

// How a buffer's usage walks its trees: on the disk (OnDisk), or, in a test, around what the test
// does meanwhile (a report published while a walk lists the trees).
// Threads: any; a walker keeps no state of a walk between calls.
class BufferTreeWalker {
 public:
  virtual ~BufferTreeWalker() = default;
  // One walk, as BufferTreeWalk says. Raises the walk's FileIOError.
  virtual BufferTreeWalk Walk(const FileLocation& first, const FileLocation& second,
                              const FileLocation& flat, bool collectKeys) = 0;

  // The walker of the disk, stateless.
  static BufferTreeWalker& OnDisk() noexcept;
};

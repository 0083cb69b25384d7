#pragma once
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// A sink that never blocks: each Write takes what it can take now.
// Threads: the service thread.
class AsyncDataWriter {
 public:
  virtual ~AsyncDataWriter() = default;
  // Takes as many bytes from the front of the range as the sink accepts without waiting (none
  // when it has no room) and moves the range's begin past them. Raises the sink's failures.
  virtual void Write(ConstByteRange& range) = 0;
};

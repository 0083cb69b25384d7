#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// A sink that never blocks: each Write takes what it can take now.
// Threads: the service thread.
class AsyncDataWriter {
 public:
  virtual ~AsyncDataWriter() = default;
  // Takes as many bytes from the front of the range as the sink accepts without waiting (none
  // when it has no room) and moves the range's begin past them. Raises the sink's failures.
  virtual void Write(ConstByteRange& range) = 0;
  // Write, for a caller that hands file bytes to SendFile right after it in the same turn: the
  // sink may hold back a short tail, so that it leaves in one segment with the file's first bytes.
  // Base: Write.
  virtual void WriteBeforeFile(ConstByteRange& range) { Write(range); }
  // The sink takes file bytes straight from a descriptor (SendFile). Base: no.
  virtual bool CanSendFile() const { return false; }
  // Hands at most `count` bytes of the file from `offset` to the sink without waiting: answers the
  // bytes taken, 0 when the sink has no room, -1 when the file has no byte at `offset`. Only
  // called when CanSendFile; raises the sink's failures.
  virtual std::int64_t SendFile(int /*descriptor*/, std::uint64_t /*offset*/,
                                std::size_t /*count*/) {
    return 0;
  }
};

#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The root of everything bytes are written to. Receivers (DataReceiver.h) add the stream frame
// around the writes; the binary field writers take a DataWriter, so they work on any receiver.
// Ownership: a writer never owns what it forwards to. Threads: one at a time.
class DataWriter {
 public:
  virtual ~DataWriter() = default;

  // One block of bytes [begin, end); an empty block is allowed and means nothing.
  virtual void Write(const char* begin, const char* end) = 0;

  // Write of a range, returning the writer so that calls chain:
  // out.WriteBytes("a=").WriteBytes(value).
  DataWriter& WriteBytes(UText<UTF8> bytes) {
    Write(bytes.begin(), bytes.end());
    return *this;
  }
};

#pragma once
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// The pull interface of byte sources (files, request bodies, sections of a stream). A reader moves
// forward only, until Rewind. Ownership: readers that wrap another reader borrow it. Threads: one
// at a time.
class DataReader {
 public:
  virtual ~DataReader() = default;

  // Back to the start of the data, where the reader can (a socket cannot; it says so by throwing).
  virtual void Rewind() = 0;
  // True when no byte is left.
  virtual bool AtEnd() = 0;
  // True while bytes may be left: by default the negation of AtEnd.
  virtual bool HasData() { return !AtEnd(); }
  // Fills the whole of [begin, end) or raises NoMoreData when the data ends first; the bytes read
  // before that stay in the range. An empty range returns at once, also at the end. The default
  // calls ReadSome while HasData; readers that hold their data in memory override it.
  virtual DataReader& ReadExactly(char* begin, char* end);
  // Writes the bytes at hand, at most up to the range's end, and advances its position. It may
  // write fewer bytes than there is room for, and none at all.
  virtual void ReadSome(MutableByteRange& range) = 0;
};

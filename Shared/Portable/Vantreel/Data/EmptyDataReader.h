#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"

// A reader without data: always at its end, ReadSome produces nothing, Rewind does nothing. The
// body of requests that send none. Threads: it has no state, so the shared instance may be used by
// all threads at once.
class EmptyDataReader : public DataReader {
 public:
  void Rewind() override {}
  bool AtEnd() override { return true; }
  void ReadSome(MutableByteRange&) override {}

  // The process-wide instance, made on first use.
  static EmptyDataReader& Instance();
};

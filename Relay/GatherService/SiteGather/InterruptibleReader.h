#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"

class Interruptor;

// A reader that polls the interruptor before every read of its source, so that a stop
// (StopRequest) ends a long read of an archive between two reads. Borrows both. Threads: the
// reading thread.
class InterruptibleReader : public DataReader {
 public:
  InterruptibleReader(DataReader& source, Interruptor& interruptor) noexcept
      : source_(source), interruptor_(interruptor) {}
  void Rewind() override;
  bool AtEnd() override;
  bool HasData() override;
  DataReader& ReadExactly(char* begin, char* end) override;
  void ReadSome(MutableByteRange& range) override;

 private:
  DataReader& source_;
  Interruptor& interruptor_;
};

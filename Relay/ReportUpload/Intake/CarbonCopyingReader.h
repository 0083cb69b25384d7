#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// A reader that hands on another reader's bytes and writes each byte it reads, at once and in
// order, into a receiver: the raw copy of a posted body keeps exactly what was read, also when
// decoding fails halfway. It never begins or ends the receiver.
// Ownership: borrows both, which must outlive it. Threads: one at a time.
class CarbonCopyingReader : public DataReader {
 public:
  CarbonCopyingReader(DataReader& inner, DataReceiver& copy) : inner_(inner), copy_(copy) {}

  void Rewind() override { inner_.Rewind(); }
  bool AtEnd() override { return inner_.AtEnd(); }
  void ReadSome(MutableByteRange& range) override;

 private:
  DataReader& inner_;
  DataReceiver& copy_;
};

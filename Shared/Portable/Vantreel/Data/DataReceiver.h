#pragma once
#include "Shared/Portable/Vantreel/Data/DataWriter.h"

// The push interface of every byte stage. A stream is Begin, any number of Write calls (blocks may
// be empty) and End, the only end-of-data signal: a receiver never learns a length in advance.
// After a failure anywhere in a pipeline no End is sent, so a receiver that was begun and never
// ended treats its destruction as abandonment of the stream (a file sink deletes its temporary
// file). A receiver may be begun again after End only where its class says so.
// Ownership: stages hold borrowed pointers to the stages they forward to; whoever wires the
// pipeline keeps every stage alive while it runs. Threads: a pipeline belongs to the thread that
// drives it; no stage locks.
class DataReceiver : public DataWriter {
 public:
  // A new stream starts.
  virtual void Begin() = 0;
  // One block of the stream (DataWriter::Write).
  void Write(const char* begin, const char* end) override = 0;
  // The stream is complete.
  virtual void End() = 0;
};

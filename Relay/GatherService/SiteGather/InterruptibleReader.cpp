/*
 * Forwards each call to the source and checks for a stop before the two calls that read bytes;
 * Rewind, AtEnd and HasData do not check.
 */
#include "Relay/GatherService/SiteGather/InterruptibleReader.h"

#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

void InterruptibleReader::Rewind() { source_.Rewind(); }

bool InterruptibleReader::AtEnd() { return source_.AtEnd(); }

bool InterruptibleReader::HasData() { return source_.HasData(); }

DataReader& InterruptibleReader::ReadExactly(char* begin, char* end) {
  interruptor_.CheckForStop();
  source_.ReadExactly(begin, end);
  // Returns this reader, not the source, so that chained reads keep checking.
  return *this;
}

void InterruptibleReader::ReadSome(MutableByteRange& range) {
  interruptor_.CheckForStop();
  source_.ReadSome(range);
}

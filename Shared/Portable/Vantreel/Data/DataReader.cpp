/*
 * Builds the exact read from repeated partial reads.
 */
#include "Shared/Portable/Vantreel/Data/DataReader.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"

DataReader& DataReader::ReadExactly(char* begin, char* end) {
  MutableByteRange range(begin, end);
  while (!range.IsFull() && HasData()) {
    ReadSome(range);
  }
  // Data may end exactly as the range fills, which is success.
  if (!range.IsFull()) {
    throw NoMoreData();
  }
  return *this;
}

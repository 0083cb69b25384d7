/*
 * Serves reads by copying from a borrowed block and moving one position toward its end.
 */
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Data/Errors.h"

DataReader& ConstDataReader::ReadExactly(char* begin, char* end) {
  if (!(end > begin)) {
    // Returning here also keeps memcpy from being handed the null pointers of an empty reader.
    return *this;
  }
  const std::size_t wanted = static_cast<std::size_t>(end - begin);
  if (Remaining().Length() < wanted) {
    throw NoMoreData();
  }
  std::memcpy(begin, position_, wanted);
  position_ += wanted;
  return *this;
}

void ConstDataReader::ReadSome(MutableByteRange& range) {
  ConstByteRange source(position_, end_);
  CopyBytesIntoRange(range, source);
  position_ = source.begin;
}

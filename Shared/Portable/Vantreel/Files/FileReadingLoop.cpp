/*
 * Hands out a byte range piece by piece through one buffer. The constructor loads the first piece;
 * Advance subtracts the piece just delivered and loads the next. The remaining count still
 * includes the current chunk, so it reaches zero only once the last chunk has been advanced past.
 */
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"

FileReadingLoop::FileReadingLoop(char* bufferBegin, char* bufferEnd,
                                 WindowsPlatform::FileReadingPath& path, std::uint64_t start,
                                 std::uint64_t end)
    : bufferBegin_(bufferBegin),
      bufferEnd_(bufferEnd),
      chunkEnd_(bufferBegin),
      reader_(path, start),
      remaining_(end > start ? end - start : 0) {
  VYD_REQUIRE(bufferEnd > bufferBegin);
  if (remaining_ != 0) {
    ReadChunk();
  }
}

FileReadingLoop::FileReadingLoop(char* bufferBegin, char* bufferEnd,
                                 WindowsPlatform::FileReadingPath& path, std::uint64_t start)
    : FileReadingLoop(bufferBegin, bufferEnd, path, start, path.Size()) {}

void FileReadingLoop::Advance() {
  remaining_ -= static_cast<std::uint64_t>(chunkEnd_ - bufferBegin_);
  chunkEnd_ = bufferBegin_;
  if (remaining_ != 0) {
    ReadChunk();
  }
}

void FileReadingLoop::ReadChunk() {
  if (reader_.AtEnd()) {
    throw FileReadingLoopEndOfFileError();
  }
  const std::uint64_t room = static_cast<std::uint64_t>(bufferEnd_ - bufferBegin_);
  // With a 4096-byte buffer and 5000 bytes left, full reads take 4096 and then 904, so Advance can
  // never subtract more than remains.
  MutableByteRange range{bufferBegin_, bufferBegin_ + std::min(room, remaining_)};
  reader_.ReadSome(range);
  // An empty read would leave the remaining count unchanged, and a caller looping on HasMore would
  // never finish.
  if (range.position == bufferBegin_) {
    throw FileReadingLoopEndOfFileError();
  }
  chunkEnd_ = range.position;
}

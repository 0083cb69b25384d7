/*
 * Streams blocks into an already open file, asking the room before each write.
 */
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

void FileDataSink::Begin() {
  VYD_REQUIRE(file_ != nullptr);
  writer_.Attach(*file_, startOffset_);
}

void FileDataSink::Write(const char* begin, const char* end) {
  // An empty block asks nothing of the room.
  if (end > begin) {
    room_.Take(static_cast<std::uint64_t>(end - begin));
  }
  writer_.Write(begin, end);
}

void FileDataSink::End() {
  if (!noFlush_) {
    file_->Flush();
  }
}

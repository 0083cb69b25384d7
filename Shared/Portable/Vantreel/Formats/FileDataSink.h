#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// A receiver that writes its stream into a file that is already open, from a start offset: Begin
// puts its writer at the offset, each Write writes there (positioned writes, the offset advances),
// End flushes the file to the disk (FileWritingPath::Flush) unless the sink was made with the
// no-flush flag. The sink never opens, truncates or closes the file: whoever opened it closes it
// after End. May be begun again; each Begin starts over at the start offset. Each block is asked
// of the room (WriteRoom.h) before any of it is written.
// Failures: the room's refusal; the file errors of writing and flushing (DiskFullError ...); using
// the sink before SetTarget raises RequirementFailure.
// Ownership: the path is borrowed and must stay open while the sink is used; the room is borrowed
// and outlives the sink. Threads: one thread at a time.
class FileDataSink : public DataReceiver {
 public:
  explicit FileDataSink(WriteRoom& room, bool noFlush = false) noexcept
      : room_(room), noFlush_(noFlush) {}

  void SetTarget(WindowsPlatform::FileWritingPath& file, std::uint64_t startOffset) noexcept {
    file_ = &file;
    startOffset_ = startOffset;
  }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // The offset the next byte goes to.
  std::uint64_t Position() const noexcept { return writer_.Position(); }

 private:
  WriteRoom& room_;
  WindowsPlatform::FileWritingPath* file_ = nullptr;
  std::uint64_t startOffset_ = 0;
  FileWriter writer_;
  bool noFlush_;
};

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// A receiver that appends a stream to a file, with undo: Begin opens the target with OpenAlways
// (creating it when missing, never truncating) and records its size; Write appends; End closes the
// file and the bytes stay. A stream that is abandoned (destroyed, re-targeted or begun again
// before End) cuts the file back to the size recorded at Begin and closes it, so the file is as it
// was. Each block is asked of the room before it is written; the room's refusal raises and the
// stream, abandoned, is undone. Write before Begin raises RequirementFailure.
// Ownership: owns the open file while a stream runs; borrows the room, which outlives it.
// Threads: one thread at a time.
class FileAppendingDataSink : public DataReceiver {
 public:
  explicit FileAppendingDataSink(WriteRoom& room) noexcept : room_(room) {}
  FileAppendingDataSink(const FileLocation& target, WriteRoom& room)
      : target_(target), room_(room) {}
  // Undoes an unfinished stream; every failure is swallowed.
  ~FileAppendingDataSink() override;
  FileAppendingDataSink(const FileAppendingDataSink&) = delete;
  FileAppendingDataSink& operator=(const FileAppendingDataSink&) = delete;

  // Undoes an unfinished stream (its failures reach the caller), then stores the target.
  void SetTarget(const FileLocation& target);

  // Undoes an unfinished stream first, as SetTarget does.
  void Begin() override;
  void Write(const char* begin, const char* end) override {
    room_.Take(static_cast<std::uint64_t>(end - begin));
    writer_.Write(begin, end);
  }
  // Closes the file (a failing close is raised; the appended bytes are not undone).
  void End() override;

  const FileLocation& Target() const noexcept { return target_; }

 private:
  void Undo();

  FileLocation target_;
  WriteRoom& room_;
  WindowsPlatform::FileWritingPath path_;
  FileWriter writer_;
  std::uint64_t startSize_ = 0;
  bool appending_ = false;
};

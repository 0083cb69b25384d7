#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileCommitter.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// A receiver that replaces a stored file safely: Begin makes a new temporary file ("tarvok", mode
// 0600), the stream is written into it, and End flushes it to the disk, closes it, moves it over
// the target and flushes the target's folder, so readers of the target see either the old or the
// whole new content, also after a crash or a power loss.
//   Begin: the temporary file is made as CreateTemporaryFileIn does for the temporary location
//     (inside it when it is an existing directory, else beside it in its parent; no directory is
//     created) and opened with CreateOrTruncate. A failure to make the file reaches the caller at
//     once (Windows::Error for a missing directory); a failing open deletes that file and makes a
//     new one, 6 attempts in all without pause, and the sixth failure is raised. A stream begun
//     again before End discards its first temporary file.
//   End: flush (fsync), close, then ForceMoveFileRetried onto the target (9 attempts, pauses
//     through PauseBeforeRetry), then FlushFolder on the target's folder, so that the rename
//     outlives a power loss. A failure before the move deletes the temporary file (one attempt)
//     before it is raised: the target keeps its old content and no temporary file stays behind. A
//     failure of the folder's flush is raised with the target already replaced. The sink is idle
//     again afterwards and may be begun again. A sink made with a FileCommitter hands the flush,
//     the close, the move and the folder's flush to it instead, with the same outcomes.
//   Destroyed after Begin without End (an abandoned stream): closes and deletes the temporary
//     file, swallowing every failure; the target is untouched.
//   Write: each block is asked of the room (WriteRoom.h) before any of it is written; the room's
//     refusal raises, and the stream, abandoned, leaves the target as it was.
// Write before Begin raises RequirementFailure.
// Ownership: owns its temporary file; borrows the room, which outlives it. Threads: one thread at
// a time.
class FileReplacingDataSink : public DataReceiver {
 public:
  explicit FileReplacingDataSink(WriteRoom& room) noexcept : room_(room) {}
  // The committer must outlive the sink.
  FileReplacingDataSink(FileCommitter& committer, WriteRoom& room) noexcept
      : committer_(&committer), room_(room) {}
  // SetTarget(target): the temporary file lies beside the target.
  FileReplacingDataSink(const FileLocation& target, WriteRoom& room) : room_(room) {
    SetTarget(target);
  }
  FileReplacingDataSink(const FileLocation& target, const FileLocation& temporaryLocation,
                        WriteRoom& room)
      : room_(room) {
    SetTarget(target, temporaryLocation);
  }
  ~FileReplacingDataSink() override;
  FileReplacingDataSink(const FileReplacingDataSink&) = delete;
  FileReplacingDataSink& operator=(const FileReplacingDataSink&) = delete;

  // Closes and deletes the temporary file of an unfinished stream first (its failures reach the
  // caller, after the deletion was tried), then stores both locations.
  void SetTarget(const FileLocation& target, const FileLocation& temporaryLocation);
  // SetTarget(target, target).
  void SetTarget(const FileLocation& target) { SetTarget(target, target); }

  void Begin() override;
  void Write(const char* begin, const char* end) override {
    room_.Take(static_cast<std::uint64_t>(end - begin));
    writer_.Write(begin, end);
  }
  void End() override;

  const FileLocation& Target() const noexcept { return target_; }

 private:
  FileCommitter* committer_ = nullptr;
  WriteRoom& room_;
  FileLocation target_;
  FileLocation temporaryLocation_;
  FileLocation temporary_;
  WindowsPlatform::FileWritingPath path_;
  FileWriter writer_;
};

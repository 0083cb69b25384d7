#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"

// A DataWriter into an open file at a 64-bit position of its own: each write is a pwrite at that
// position (no shared file offset), repeated until every byte is written, and the position advances
// by the bytes written. An empty block does nothing. The file's size is not consulted: a position
// beyond the end leaves a hole of zero bytes.
// Failures raise the class that ThrowFileWriteError maps (ENOSPC gives DiskFullError); a write that
// takes no byte raises FileIOError (the location, 0); a position above the largest file offset
// raises FileSeekError (the location, 0). The bytes written before a failure stay written.
// It asks no room (WriteRoom.h): it writes the relay's own small state, and is the last stage of
// the sinks that do ask (FileDataSink, FileAppendingDataSink, FileReplacingDataSink), through
// which bytes from outside go.
// Ownership: borrows the path, which must stay open while the writer is used. Threads: one thread
// at a time.
class FileWriter : public DataWriter {
 public:
  // An unattached writer; Attach it before use (writing before raises RequirementFailure).
  FileWriter() noexcept = default;
  FileWriter(WindowsPlatform::FileWritingPath& path, std::uint64_t position)
      : path_(&path), position_(position) {}

  void Attach(WindowsPlatform::FileWritingPath& path, std::uint64_t position) {
    path_ = &path;
    position_ = position;
  }

  void Write(const char* begin, const char* end) override;
  void Write(UText<UTF8> bytes) { Write(bytes.begin(), bytes.end()); }

  std::uint64_t Position() const noexcept { return position_; }

 private:
  WindowsPlatform::FileWritingPath* path_ = nullptr;
  std::uint64_t position_ = 0;
};

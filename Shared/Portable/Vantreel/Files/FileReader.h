#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

// A DataReader over an open file from a 64-bit position of its own: each read is a pread at that
// position (no shared file offset), so several readers and writers may use one path. The file's
// size is recorded when the reader is attached; AtEnd compares the position with that size, so
// bytes appended later are not seen until the reader is attached again.
// Failures of a read raise the class that ThrowFileReadError maps (FileErrorTables.h); a position
// above the largest file offset raises FileSeekError (the location, 0). The end of the file is a
// short read, never an error, except in ReadExactly.
// Ownership: borrows the path, which must stay open while the reader is used. Threads: one thread
// at a time.
class FileReader : public DataReader {
 public:
  // An unattached reader; Attach it before use (using it before raises RequirementFailure).
  FileReader() noexcept = default;
  // Attach.
  FileReader(WindowsPlatform::FileReadingPath& path, std::uint64_t position);
  // Attach with the size the caller already knows (the open's, FileReadingPath::OpenedSize).
  FileReader(WindowsPlatform::FileReadingPath& path, std::uint64_t position, std::uint64_t size)
      : path_(&path), position_(position), size_(size) {}

  // Sets the path and the position and records the file's size (the path's Size and its failures).
  void Attach(WindowsPlatform::FileReadingPath& path, std::uint64_t position);

  // Back to offset 0, the start of the file (not the position given at attachment).
  void Rewind() override { position_ = 0; }
  // True when the position is at or beyond the size recorded at attachment.
  bool AtEnd() override { return position_ >= size_; }
  // Fills the whole range, reading until it is full; a read that gives 0 bytes first raises
  // NoMoreData, with the position after the bytes that were read (they stay in the range).
  DataReader& ReadExactly(char* begin, char* end) override;
  // One read of at most the range's room; advances the range and the position by what it gave,
  // which may be nothing at the end of the file.
  void ReadSome(MutableByteRange& range) override;

  std::uint64_t Position() const noexcept { return position_; }
  // Moves the position without reading. A position beyond the end of the file is noticed by the
  // next read (AtEnd is true, ReadExactly raises NoMoreData).
  void SetPosition(std::uint64_t position) noexcept { position_ = position; }
  // The size recorded at attachment.
  std::uint64_t RecordedSize() const noexcept { return size_; }

 private:
  // One pread into [begin, end) at the position; the bytes read (0 at the end of the file).
  std::size_t ReadAt(char* begin, char* end);

  WindowsPlatform::FileReadingPath* path_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

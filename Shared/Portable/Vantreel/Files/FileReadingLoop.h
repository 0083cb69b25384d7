#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One chunked read of the byte range [start, end) of an open file through the caller's buffer:
//
//   char buffer[4096];
//   for (FileReadingLoop loop(buffer, buffer + sizeof buffer, path, start, end); loop.HasMore();
//        loop.Advance()) {
//     receiver.Write(loop.Chunk().begin(), loop.Chunk().end());
//   }
//
// Each chunk is one read of at most the buffer's size and at most the bytes still to deliver, from
// the buffer's start. A range that runs past the end of the file (its size when the loop began), or
// a file shortened meanwhile, raises FileReadingLoopEndOfFileError once the file's bytes are used
// up; the chunks before it were delivered. An end before the start is an empty range. Read failures
// are those of FileReader.
// Ownership: borrows the buffer and the path, which must outlive the loop. Used once, front to
// back. Threads: one thread at a time.
class FileReadingLoop {
 public:
  // Reads the first chunk when the range is not empty. The buffer must not be empty.
  FileReadingLoop(char* bufferBegin, char* bufferEnd, WindowsPlatform::FileReadingPath& path,
                  std::uint64_t start, std::uint64_t end);
  // The range from `start` to the file's current size.
  FileReadingLoop(char* bufferBegin, char* bufferEnd, WindowsPlatform::FileReadingPath& path,
                  std::uint64_t start);
  FileReadingLoop(const FileReadingLoop&) = delete;
  FileReadingLoop& operator=(const FileReadingLoop&) = delete;

  // True while bytes of the range remain, the current chunk included.
  bool HasMore() const noexcept { return remaining_ != 0; }
  // The current chunk, inside the buffer; valid until Advance.
  UText<UTF8> Chunk() const noexcept { return UText<UTF8>(bufferBegin_, chunkEnd_); }
  // Counts the current chunk as delivered and reads the next one when bytes remain.
  void Advance();

 private:
  void ReadChunk();

  char* bufferBegin_;
  char* bufferEnd_;
  char* chunkEnd_;
  FileReader reader_;
  std::uint64_t remaining_;
};

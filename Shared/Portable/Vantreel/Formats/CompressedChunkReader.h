#pragma once
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reads the content of a "##SC001" container file in chunks of at most the caller's buffer:
//
//   for (reader.Open(file); reader.HasData(); reader.Next()) { use(reader.Chunk()); }
//
// Failures: those of CompressedFileReader. Ownership: borrows the buffer and the open file, which
// must outlive the reader. Threads: one thread at a time.
class CompressedChunkReader {
 public:
  // The buffer must not be empty.
  CompressedChunkReader(char* bufferBegin, char* bufferEnd);
  CompressedChunkReader(const CompressedChunkReader&) = delete;
  CompressedChunkReader& operator=(const CompressedChunkReader&) = delete;

  // Opens the container on the file (header check) and reads the first chunk.
  void Open(WindowsPlatform::FileReadingPath& file);
  // The current chunk is not empty, or the container still has content.
  bool HasData() { return dataEnd_ != dataBegin_ || reader_.HasData(); }
  // Reads the next chunk into the buffer (one ReadSome over the whole buffer) while the container
  // has content; otherwise empties the current chunk.
  void Next();
  // The current chunk, inside the buffer; valid until Next.
  UText<UTF8> Chunk() const noexcept { return UText<UTF8>(dataBegin_, dataEnd_); }

 private:
  char* bufferBegin_;
  char* bufferEnd_;
  const char* dataBegin_;
  const char* dataEnd_;
  CompressedFileReader reader_;
};

#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"

// A DataReader over the content of a "##SC001" container (ContainerFileWriter.h), read from a file
// or from any reader. Open reads the 8 tag bytes and refuses anything but "##SC001" and a zero
// byte ("##SN001" too) with FileStartingBytesNotRecognized, reads the 4 checksum bytes without
// checking them, and decompresses ahead into a 1,024-byte window. Compressed bytes are read from
// the source 32,768 at a time into a buffer that the reader allocates once; bytes after the end of
// the zlib stream are ignored, and the source is not read past the block that held that end.
// The reader counts the 12 header bytes and every decompressed byte. With a byte limit (0 = none),
// a ReadSome that starts with more than the limit counted raises UntrustedByteLimitExceeded, so an
// untrusted container yields at most one read more than the limit.
// AtEnd is true once the window is empty, that is when the zlib stream ended and every byte was
// delivered. Rewind rewinds the source and starts over: the header is read again and a new
// decompressor begins the stream.
// Failures: NoMoreData when the header is short, FileStartingBytesNotRecognized, ZlibError for
// corrupt data or a stream cut short, UntrustedByteLimitExceeded, and the source's failures. Using
// the reader before Open raises RequirementFailure.
// Ownership: the source reader or the path is borrowed and must outlive the reader. Threads: one
// thread at a time.
class CompressedFileReader : public DataReader {
 public:
  static constexpr std::size_t kReadBufferBytes = 32768;
  static constexpr std::size_t kWindowBytes = 1024;

  CompressedFileReader();
  // Open on the file.
  explicit CompressedFileReader(WindowsPlatform::FileReadingPath& file);
  ~CompressedFileReader() override;
  CompressedFileReader(const CompressedFileReader&) = delete;
  CompressedFileReader& operator=(const CompressedFileReader&) = delete;

  // Reads the container from the source's current position: the header at once, then the first
  // window of content. The count starts again at 12.
  void Open(DataReader& source);
  // Open on a reader of its own over the file from offset 0.
  void Open(WindowsPlatform::FileReadingPath& file);

  // The limit for the next reads (0 = none); set it before reading an untrusted container.
  void SetByteLimit(std::uint64_t limit) noexcept { limit_ = limit; }
  // The header bytes and the bytes decompressed so far (delivered or waiting in the window).
  std::uint64_t ProducedCount() const noexcept { return count_; }

  // Once AtEnd: true when bytes follow the zlib stream, left in the block that held its end or
  // still in the source (whose AtEnd may wait for them).
  bool HasBytesAfterStream();

  void Rewind() override;
  bool AtEnd() override { return windowBegin_ == windowEnd_; }
  void ReadSome(MutableByteRange& range) override;

 private:
  void ReadHeaderAndFillWindow();
  // Decompresses into the output's room until it is full or the zlib stream ended, reading the
  // source as needed, and counts what it produced.
  void Refill(MutableByteRange& output);

  std::optional<ZlibDecompressor> decompressor_;
  FileReader ownReader_;
  std::unique_ptr<char[]> readBuffer_;
  ConstByteRange input_;
  char window_[kWindowBytes];
  char* windowBegin_ = window_;
  char* windowEnd_ = window_;
  std::uint64_t limit_ = 0;
  std::uint64_t count_ = 0;
  DataReader* source_ = nullptr;
};

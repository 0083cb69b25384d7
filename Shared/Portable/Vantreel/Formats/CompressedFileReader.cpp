/*
 * Decompresses a container on demand while keeping some content ready in a window, so AtEnd needs
 * neither the source nor the decompressor. Both Open overloads and Rewind go through
 * ReadHeaderAndFillWindow, and Refill does the decompression for the window and for callers.
 * ReadSome empties the window before producing more, which keeps the bytes in order.
 */
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"

#include <algorithm>
#include <cstring>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"

CompressedFileReader::CompressedFileReader()
    : readBuffer_(std::make_unique<char[]>(kReadBufferBytes)) {}

CompressedFileReader::CompressedFileReader(WindowsPlatform::FileReadingPath& file)
    : CompressedFileReader() {
  Open(file);
}

CompressedFileReader::~CompressedFileReader() = default;

void CompressedFileReader::Open(DataReader& source) {
  source_ = &source;
  ReadHeaderAndFillWindow();
}

void CompressedFileReader::Open(WindowsPlatform::FileReadingPath& file) {
  ownReader_.Attach(file, 0);
  Open(ownReader_);
}

// Resets all stream state but keeps limit_, so a byte limit survives Rewind and a new Open.
void CompressedFileReader::ReadHeaderAndFillWindow() {
  decompressor_.emplace();
  input_ = ConstByteRange();
  windowBegin_ = windowEnd_ = window_;
  count_ = 0;
  char header[kContainerHeaderBytes];
  source_->ReadExactly(header, header + kContainerTagBytes);
  if (std::memcmp(header, kCompressedContainerTag, kContainerTagBytes) != 0) {
    throw FileStartingBytesNotRecognized();
  }
  source_->ReadExactly(header + kContainerTagBytes, header + kContainerHeaderBytes);
  // Set before Refill, which adds its output to the count.
  count_ = kContainerHeaderBytes;
  MutableByteRange room(window_, window_ + kWindowBytes);
  Refill(room);
  windowEnd_ = room.position;
}

bool CompressedFileReader::HasBytesAfterStream() {
  VYD_REQUIRE(source_ != nullptr);
  return decompressor_->HasDroppedBytes() || !input_.IsEmpty() || !source_->AtEnd();
}

void CompressedFileReader::Rewind() {
  VYD_REQUIRE(source_ != nullptr);
  source_->Rewind();
  ReadHeaderAndFillWindow();
}

void CompressedFileReader::Refill(MutableByteRange& output) {
  char* const start = output.position;
  // A full output or a finished stream ends the loop, so a call with no room does nothing.
  while (!output.IsFull() && !decompressor_->IsFlushed()) {
    bool sourceDry = false;
    if (input_.IsEmpty()) {
      if (source_->AtEnd()) {
        sourceDry = true;
      } else {
        MutableByteRange block(readBuffer_.get(), readBuffer_.get() + kReadBufferBytes);
        source_->ReadSome(block);
        input_ = ConstByteRange(readBuffer_.get(), block.position);
        // A source that gives nothing while claiming more would spin this loop.
        sourceDry = input_.IsEmpty();
      }
    }
    if (sourceDry) {
      // The source ended inside the stream: what zlib holds comes out, then ZlibError.
      decompressor_->Flush(output);
    } else {
      decompressor_->Filter(input_, output);
    }
  }
  count_ += static_cast<std::uint64_t>(output.position - start);
}

void CompressedFileReader::ReadSome(MutableByteRange& range) {
  VYD_REQUIRE(source_ != nullptr);
  // The count includes bytes still waiting in the window: with limit 1000 and 5000 bytes of
  // content, Open already counts 12 + 1024 = 1036, and the first ReadSome raises.
  if (limit_ != 0 && count_ > limit_) {
    throw UntrustedByteLimitExceeded();
  }
  // For a 4096-byte range and a full window, 1024 bytes are copied here and Refill decompresses
  // the other 3072 directly into the range.
  const std::size_t fromWindow =
      std::min(static_cast<std::size_t>(windowEnd_ - windowBegin_), range.Length());
  if (fromWindow != 0) {
    std::memcpy(range.position, windowBegin_, fromWindow);
    range.position += fromWindow;
    windowBegin_ += fromWindow;
  }
  Refill(range);
  const std::size_t kept = static_cast<std::size_t>(windowEnd_ - windowBegin_);
  // After a 100-byte read from a full window, 924 bytes move to the front and 100 are refilled.
  // The two areas may overlap, hence memmove.
  std::memmove(window_, windowBegin_, kept);
  windowBegin_ = window_;
  MutableByteRange room(window_ + kept, window_ + kWindowBytes);
  Refill(room);
  windowEnd_ = room.position;
}

/*
 * Deflates content into a buffer that persists across Write calls, so small writes gather into
 * large blocks. held_ marks how much of it is filled, and both the content loop and the finishing
 * loop append there.
 */
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"

CompressedFileWriter::CompressedFileWriter()
    : ContainerFileWriter(kCompressedContainerTag),
      output_(std::make_unique<char[]>(kOutputBytes)) {}

void CompressedFileWriter::WriteOutput() {
  if (held_ != 0) {
    const std::size_t held = held_;
    // Cleared before the write, so a block whose write raised is not handed over again.
    held_ = 0;
    Target().Write(output_.get(), output_.get() + held);
  }
}

void CompressedFileWriter::WriteContent(const char* begin, const char* end) {
  ConstByteRange input(begin, end);
  while (!input.IsEmpty()) {
    MutableByteRange output(output_.get() + held_, output_.get() + kOutputBytes);
    compressor_.Filter(input, output);
    held_ = static_cast<std::size_t>(output.position - output_.get());
    if (held_ == kOutputBytes) {
      WriteOutput();
    }
  }
}

void CompressedFileWriter::FinishContent() {
  while (!compressor_.IsFlushed()) {
    // Flush needs free room to make progress, so a full buffer is emptied first.
    if (held_ == kOutputBytes) {
      WriteOutput();
    }
    MutableByteRange output(output_.get() + held_, output_.get() + kOutputBytes);
    compressor_.Flush(output);
    held_ = static_cast<std::size_t>(output.position - output_.get());
  }
  WriteOutput();
}

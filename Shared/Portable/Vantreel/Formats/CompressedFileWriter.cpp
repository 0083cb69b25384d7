#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"

namespace {

constexpr std::size_t kPassBytes = 1024;

}  // namespace

void CompressedFileWriter::WriteContent(const char* begin, const char* end) {
  ConstByteRange input(begin, end);
  char buffer[kPassBytes];
  while (!input.IsEmpty()) {
    MutableByteRange output(buffer, buffer + kPassBytes);
    compressor_.Filter(input, output);
    if (output.position != buffer) {
      Target().Write(buffer, output.position);
    }
  }
}

void CompressedFileWriter::FinishContent() {
  char buffer[kPassBytes];
  while (!compressor_.IsFlushed()) {
    MutableByteRange output(buffer, buffer + kPassBytes);
    compressor_.Flush(output);
    Target().Write(buffer, output.position);
  }
}
